# Puts the test front end together in one folder, for the asset table of the test build:
# the development front end (web/), the end-to-end files (tests/e2e/web/) beside it, and
# the entry page loading the scenario runner. The end-to-end files only add: one that
# would replace a file of the development front end stops the build, so the tests always
# drive the development front end's own views.
#   cmake -DDEVELOPMENT=<web> -DADDED=<tests/e2e/web> -DOUT=<folder> -P stage_frontend.cmake
foreach(variable DEVELOPMENT ADDED OUT)
  if(NOT ${variable})
    message(FATAL_ERROR "stage_frontend.cmake: -D${variable}=<folder> is missing")
  endif()
endforeach()

file(GLOB_RECURSE added RELATIVE "${ADDED}" "${ADDED}/*")
foreach(name ${added})
  if(EXISTS "${DEVELOPMENT}/${name}")
    message(FATAL_ERROR "${ADDED}/${name} would replace ${DEVELOPMENT}/${name}: "
                        "the test front end only adds to the development front end")
  endif()
endforeach()

# Made afresh, so that a file removed from either folder goes from the table too.
file(REMOVE_RECURSE "${OUT}")
file(COPY "${DEVELOPMENT}/" DESTINATION "${OUT}")
file(COPY "${ADDED}/" DESTINATION "${OUT}")

set(runner "<script type=\"module\" src=\"/assets/e2e.js\"></script>")
file(READ "${OUT}/index.html" page)
string(FIND "${page}" "</head>" head_end)
if(head_end EQUAL -1)
  message(FATAL_ERROR "${DEVELOPMENT}/index.html has no </head>: nowhere to load the scenario runner")
endif()
string(SUBSTRING "${page}" 0 ${head_end} before)
string(SUBSTRING "${page}" ${head_end} -1 after)
file(WRITE "${OUT}/index.html" "${before}  ${runner}\n${after}")
