# The watcher under a thread limit: `watch_burst` plays the watcher as an unprivileged
# user whose thread count `prlimit --nproc` bounds; the test creates that user and removes it.
add_executable(watch_burst "${CMAKE_CURRENT_LIST_DIR}/watch_burst.cpp")
target_link_libraries(watch_burst PRIVATE korvenhale_core korvenhale_headless)

add_executable(watcher_limits_test "${CMAKE_CURRENT_LIST_DIR}/watcher_limits_test.cpp")
target_link_libraries(watcher_limits_test PRIVATE korvenhale_test_support GTest::gtest_main)
target_compile_definitions(watcher_limits_test PRIVATE WATCH_BURST="$<TARGET_FILE:watch_burst>")
add_dependencies(watcher_limits_test watch_burst)
gtest_discover_tests(watcher_limits_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
