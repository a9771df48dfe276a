# polkit end to end: a private system bus and polkit daemon inside a mount namespace of
# the test's own, with the program's action and test rules mounted over polkit's folders.
add_executable(polkit_probe "${CMAKE_CURRENT_LIST_DIR}/polkit_probe.cpp")
target_link_libraries(polkit_probe PRIVATE korvenhale_core)
add_test(NAME polkit_consent
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/polkit_consent_test.sh" "$<TARGET_FILE:polkit_probe>"
          "${PROJECT_SOURCE_DIR}/data/com.korvenhale.desktop.policy")
# The probe runs the consent backend, whose GLib loop runs on a thread of its own.
set_tests_properties(polkit_consent PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS threaded)
