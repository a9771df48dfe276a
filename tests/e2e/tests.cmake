# End-to-end tests (tests/e2e/README.md): the program under a private Xvfb, window manager
# and session bus. One CTest test per tests/e2e/case_<name>.py. Where the X tools are
# missing they skip (status 77), naming them; under CI=true they fail instead.
#
# They drive the test build of the program, korvenhale-e2e: the program's own sources and
# libraries, with the test front end compiled in instead of KORVENHALE_FRONTEND_DIST and
# the hooks the harness needs linked beside them. The product, build/korvenhale, carries
# neither; the smoke case (case_product.py) starts it as it ships.

# The test front end: the development front end (web/) with the scenario runner, its
# scenarios and the pages they load (tests/e2e/web/), put together in the build folder.
set(KORVENHALE_E2E_FRONTEND "${CMAKE_BINARY_DIR}/e2e-frontend")
set(_e2e_frontend_stamp "${CMAKE_BINARY_DIR}/e2e-frontend.stamp")
# Every file and folder of both: an edited file changes its own time, an added or removed
# one its folder's, so either puts the folder together again.
file(GLOB_RECURSE _e2e_frontend_inputs LIST_DIRECTORIES true CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/web/*" "${CMAKE_CURRENT_LIST_DIR}/web/*")
list(APPEND _e2e_frontend_inputs "${PROJECT_SOURCE_DIR}/web" "${CMAKE_CURRENT_LIST_DIR}/web")
add_custom_command(OUTPUT "${_e2e_frontend_stamp}"
  COMMAND "${CMAKE_COMMAND}" "-DDEVELOPMENT=${PROJECT_SOURCE_DIR}/web" "-DADDED=${CMAKE_CURRENT_LIST_DIR}/web"
          "-DOUT=${KORVENHALE_E2E_FRONTEND}" -P "${CMAKE_CURRENT_LIST_DIR}/stage_frontend.cmake"
  COMMAND "${CMAKE_COMMAND}" -E touch "${_e2e_frontend_stamp}"
  DEPENDS ${_e2e_frontend_inputs} "${CMAKE_CURRENT_LIST_DIR}/stage_frontend.cmake"
  COMMENT "Putting the test front end together in ${KORVENHALE_E2E_FRONTEND}"
  VERBATIM)
korvenhale_asset_table(korvenhale_e2e_assets "${KORVENHALE_E2E_FRONTEND}" DEPENDS "${_e2e_frontend_stamp}")
# For the start-up benchmark, whose bare window serves the same folder.
set_property(GLOBAL PROPERTY KORVENHALE_E2E_FRONTEND "${KORVENHALE_E2E_FRONTEND}")

# The test build: the program's main and libraries, the test front end's table, the
# page-title property the harness reads (program/page_title_property.cpp) and the main
# loop's gaps a benchmark asks for (program/loop_gaps.cpp).
add_executable(korvenhale_e2e "${PROJECT_SOURCE_DIR}/src/main.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/program/page_title_property.cpp" "${CMAKE_CURRENT_LIST_DIR}/program/loop_gaps.cpp")
target_link_libraries(korvenhale_e2e PRIVATE korvenhale_app korvenhale_gtk korvenhale_e2e_assets)
set_target_properties(korvenhale_e2e PROPERTIES OUTPUT_NAME korvenhale-e2e
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  file(GLOB E2E_CASES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/case_*.py)
  foreach(case_file ${E2E_CASES})
    get_filename_component(case_name ${case_file} NAME_WE)
    string(REGEX REPLACE "^case_" "" case_name ${case_name})
    add_test(NAME e2e_${case_name}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/run.py
              --binary $<TARGET_FILE:korvenhale_e2e> --product $<TARGET_FILE:korvenhale>
              --artifacts ${CMAKE_BINARY_DIR}/e2e ${case_name})
    set_tests_properties(e2e_${case_name} PROPERTIES LABELS e2e TIMEOUT 180 SKIP_RETURN_CODE 77)
  endforeach()
else()
  korvenhale_missing_tool_test(e2e "python3 not found: the end-to-end tests run under it" LABELS e2e)
endif()

# The start-up notification watcher (program/startup_messages.cpp), beside the programs.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_executable(korvenhale_startup_messages "${CMAKE_CURRENT_LIST_DIR}/program/startup_messages.cpp")
target_link_libraries(korvenhale_startup_messages PRIVATE PkgConfig::X11)
set_target_properties(korvenhale_startup_messages PROPERTIES OUTPUT_NAME startup-messages
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
