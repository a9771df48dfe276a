# Tests of the development front end's views, run with Node's own test runner.
find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE)
  add_test(NAME web.export_view
           COMMAND "${NODE_EXECUTABLE}" --test "${CMAKE_CURRENT_LIST_DIR}/export_view.test.mjs")
else()
  korvenhale_missing_tool_test(web.export_view "node not found: the front end's view tests run under Node")
endif()
