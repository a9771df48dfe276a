# End-to-end tests: build/korvenhale under a private Xvfb, window manager and session bus,
# driven through the development front end (tests/e2e/README.md). One CTest test per
# tests/e2e/case_<name>.py. They skip (status 77) where the X tools are missing.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  # Cases whose commands have not landed in the program yet.
  set(E2E_WAITING
    tray_menu    # the setup step's tray (build_tray) and its handlers
  )
  # The cases drive the embedded front end: with the empty stand-in table there is no
  # page to drive.
  get_target_property(E2E_ASSET_SOURCES korvenhale_assets SOURCES)
  set(E2E_NO_FRONT_END FALSE)
  if(E2E_ASSET_SOURCES MATCHES "empty_assets\\.cpp")
    set(E2E_NO_FRONT_END TRUE)
  endif()
  file(GLOB E2E_CASES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/case_*.py)
  foreach(case_file ${E2E_CASES})
    get_filename_component(case_name ${case_file} NAME_WE)
    string(REGEX REPLACE "^case_" "" case_name ${case_name})
    add_test(NAME e2e_${case_name}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/run.py
              --binary $<TARGET_FILE:korvenhale> --artifacts ${CMAKE_BINARY_DIR}/e2e ${case_name})
    set_tests_properties(e2e_${case_name} PROPERTIES LABELS e2e TIMEOUT 180 SKIP_RETURN_CODE 77)
    if(case_name IN_LIST E2E_WAITING OR E2E_NO_FRONT_END)
      set_tests_properties(e2e_${case_name} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endif()
