# End-to-end tests: build/korvenhale under a private Xvfb, window manager and session bus,
# driven through the development front end (tests/e2e/README.md). One CTest test per
# tests/e2e/case_<name>.py. Where the X tools are missing they skip (status 77), naming
# them; under CI=true they fail instead.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  file(GLOB E2E_CASES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/case_*.py)
  foreach(case_file ${E2E_CASES})
    get_filename_component(case_name ${case_file} NAME_WE)
    string(REGEX REPLACE "^case_" "" case_name ${case_name})
    add_test(NAME e2e_${case_name}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/run.py
              --binary $<TARGET_FILE:korvenhale> --artifacts ${CMAKE_BINARY_DIR}/e2e ${case_name})
    set_tests_properties(e2e_${case_name} PROPERTIES LABELS e2e TIMEOUT 180 SKIP_RETURN_CODE 77)
  endforeach()
else()
  korvenhale_missing_tool_test(e2e "python3 not found: the end-to-end tests run under it" LABELS e2e)
endif()
