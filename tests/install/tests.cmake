# The install from the outside (install_test.py): staged installs with several prefixes, the
# entry and metadata through Debian's validators, real installs into a home of their own and
# the installed uninstaller, and the polkit action for a user who cannot write polkit's
# folder. Each install has a folder and a manifest of its own, so it runs beside others.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME install
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_CURRENT_LIST_DIR}/install_test.py" "${CMAKE_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
  set_tests_properties(install PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
else()
  korvenhale_missing_tool_test(install "python3 not found: the install test runs under it")
endif()

add_test(NAME setup_without_root COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/setup_test.sh" "${PROJECT_SOURCE_DIR}")
set_tests_properties(setup_without_root PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)

add_test(NAME data_removal COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/data_removal_test.sh" "${PROJECT_SOURCE_DIR}")
set_tests_properties(data_removal PROPERTIES TIMEOUT 60)
