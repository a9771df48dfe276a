# The install from the outside (install_test.py): staged installs with several prefixes, the
# entry and metadata through Debian's validators, the README's uninstall, and the polkit
# action for a user who cannot write polkit's folder. Installing writes the build folder's
# install_manifest.txt, as the desktop-entry end-to-end case does: one at a time.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME install
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_CURRENT_LIST_DIR}/install_test.py" "${CMAKE_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
  set_tests_properties(install PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RESOURCE_LOCK korvenhale_install)
else()
  korvenhale_missing_tool_test(install "python3 not found: the install test runs under it")
endif()

add_test(NAME setup_without_root COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/setup_test.sh" "${PROJECT_SOURCE_DIR}")
set_tests_properties(setup_without_root PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
