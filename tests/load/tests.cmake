# The connector under load on loopback: a separate, slower test (`ctest -L load`).
add_executable(connector_load_test "${CMAKE_CURRENT_SOURCE_DIR}/load/connector_load_test.cpp")
target_link_libraries(connector_load_test PRIVATE korvenhale_test_support GTest::gtest_main)
add_test(NAME connector_load COMMAND connector_load_test)
set_tests_properties(connector_load PROPERTIES LABELS "load;threaded" TIMEOUT 300)
