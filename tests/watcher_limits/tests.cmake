# The watcher as other users of the machine meet it; each test creates the users it needs
# and removes them.
# - Under a thread limit: `watch_burst` plays the watcher as an unprivileged user whose
#   thread count `prlimit --nproc` bounds.
# - Beside another user of a shared folder: `watch_session` plays the watcher as one user
#   while another user of the group swaps the watched folder.
add_executable(watch_burst "${CMAKE_CURRENT_LIST_DIR}/watch_burst.cpp")
target_link_libraries(watch_burst PRIVATE korvenhale_core korvenhale_headless)

add_executable(watch_session "${CMAKE_CURRENT_LIST_DIR}/watch_session.cpp")
target_link_libraries(watch_session PRIVATE korvenhale_core korvenhale_headless)

add_executable(watcher_limits_test "${CMAKE_CURRENT_LIST_DIR}/watcher_limits_test.cpp")
target_link_libraries(watcher_limits_test PRIVATE korvenhale_test_support GTest::gtest_main)
target_compile_definitions(watcher_limits_test PRIVATE WATCH_BURST="$<TARGET_FILE:watch_burst>")
add_dependencies(watcher_limits_test watch_burst)
gtest_discover_tests(watcher_limits_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

add_executable(watcher_users_test "${CMAKE_CURRENT_LIST_DIR}/watcher_users_test.cpp")
target_link_libraries(watcher_users_test PRIVATE korvenhale_test_support GTest::gtest_main)
target_compile_definitions(watcher_users_test PRIVATE WATCH_SESSION="$<TARGET_FILE:watch_session>")
add_dependencies(watcher_users_test watch_session)
gtest_discover_tests(watcher_users_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
