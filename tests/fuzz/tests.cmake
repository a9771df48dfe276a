# The connector's fuzz targets under CTest: built with clang in a directory of their own,
# then each run from its seed corpus for KORVENHALE_FUZZ_SECONDS. Any finding fails the
# test. Without clang a stand-in test is skipped, or fails under CI=true. `ctest -LE fuzz`
# leaves them out. A further target: add its name to the list below and to run.sh.
find_program(KORVENHALE_CLANGXX clang++)
set(KORVENHALE_FUZZ_SECONDS 60 CACHE STRING "How long each connector fuzz target runs under CTest")

if(KORVENHALE_CLANGXX)
  set(fuzz_script "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run.sh")
  set(fuzz_build "${CMAKE_BINARY_DIR}/fuzz")
  add_test(NAME connector_fuzz_build COMMAND "${fuzz_script}" build "${fuzz_build}")
  set_tests_properties(connector_fuzz_build PROPERTIES
    FIXTURES_SETUP connector_fuzz LABELS fuzz TIMEOUT 600)
  foreach(target handshake incoming frames)
    add_test(NAME connector_fuzz_${target}
             COMMAND "${fuzz_script}" run "${fuzz_build}" ${target} ${KORVENHALE_FUZZ_SECONDS})
    math(EXPR limit "${KORVENHALE_FUZZ_SECONDS} + 120")
    set_tests_properties(connector_fuzz_${target} PROPERTIES
      FIXTURES_REQUIRED connector_fuzz LABELS fuzz TIMEOUT ${limit})
  endforeach()
else()
  korvenhale_missing_tool_test(connector_fuzz "clang++ not found: the connector's fuzz targets build with clang"
                               LABELS fuzz)
endif()
