# The front end compiled into the program. Until the table generator lands, an empty
# table stands in.
add_library(korvenhale_assets STATIC ${CMAKE_CURRENT_SOURCE_DIR}/cmake/empty_assets.cpp)
target_link_libraries(korvenhale_assets PUBLIC korvenhale_core)
