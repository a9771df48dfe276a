# The single-instance hand-over between real processes: `instance_launch` plays the other
# launch of the program, and the tests start it as a child.
add_executable(instance_launch "${CMAKE_CURRENT_LIST_DIR}/instance_launch.cpp")
target_link_libraries(instance_launch PRIVATE korvenhale_core korvenhale_headless)

add_executable(single_instance_test "${CMAKE_CURRENT_LIST_DIR}/single_instance_test.cpp")
target_link_libraries(single_instance_test PRIVATE korvenhale_test_support GTest::gtest_main)
target_compile_definitions(single_instance_test PRIVATE INSTANCE_LAUNCH="$<TARGET_FILE:instance_launch>")
add_dependencies(single_instance_test instance_launch)
gtest_discover_tests(single_instance_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS threaded)
