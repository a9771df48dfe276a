# Tests of the GTK backend's pure parts (bridge requests, answers, origins, page
# addresses): no display needed. Windowed behaviour is tested end to end (tests/e2e).
file(GLOB GTK_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(test_file ${GTK_UNIT_TESTS})
  get_filename_component(name "${test_file}" NAME_WE)
  add_executable(gtk_${name} "${test_file}")
  target_link_libraries(gtk_${name} PRIVATE korvenhale_gtk korvenhale_asset_builder GTest::gtest GTest::gtest_main)
  target_include_directories(gtk_${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../support)
  gtest_discover_tests(gtk_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
endforeach()
