# The front end compiled into the program: make_asset_table turns every file of
# KORVENHALE_FRONTEND_DIST into the constant asset table of korvenhale_assets.

# The build step's code, shared with the tests and benchmarks that make tables of their own.
add_library(korvenhale_asset_builder STATIC tools/asset_table/table_builder.cpp)
target_include_directories(korvenhale_asset_builder PUBLIC tools/asset_table src)
target_link_libraries(korvenhale_asset_builder PUBLIC OpenSSL::Crypto PkgConfig::BROTLI)

add_executable(make_asset_table tools/asset_table/make_asset_table.cpp)
target_link_libraries(make_asset_table PRIVATE korvenhale_asset_builder)

# A table built in memory and served by the program's own table class.
add_library(korvenhale_asset_loader STATIC tools/asset_table/loaded_table.cpp)
target_link_libraries(korvenhale_asset_loader PUBLIC korvenhale_asset_builder korvenhale_core)

# Every file of the folder is a dependency; the glob is checked again at each build, so an
# added file re-runs CMake. The list file changes whenever a file is added or removed, and
# that alone regenerates the table even when no remaining file is newer than it.
file(GLOB_RECURSE KORVENHALE_FRONTEND_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false
     "${KORVENHALE_FRONTEND_DIST}/*")
list(SORT KORVENHALE_FRONTEND_FILES)
list(JOIN KORVENHALE_FRONTEND_FILES "\n" _frontend_file_list)
set(_frontend_list_file "${GENERATED_DIR}/frontend_files.txt")
file(CONFIGURE OUTPUT "${_frontend_list_file}" CONTENT "${KORVENHALE_FRONTEND_DIST}\n${_frontend_file_list}\n" @ONLY)

set(KORVENHALE_ASSET_QUALITY 11 CACHE STRING "Brotli quality (0-11) of the embedded front-end files")
set(_asset_table_source "${GENERATED_DIR}/asset_table.cpp")
add_custom_command(OUTPUT "${_asset_table_source}"
  COMMAND make_asset_table "${KORVENHALE_FRONTEND_DIST}" "${_asset_table_source}" ${KORVENHALE_ASSET_QUALITY}
  DEPENDS make_asset_table "${_frontend_list_file}" ${KORVENHALE_FRONTEND_FILES}
  COMMENT "Compiling the front end in ${KORVENHALE_FRONTEND_DIST} into the asset table"
  VERBATIM)

add_library(korvenhale_assets STATIC "${_asset_table_source}")
target_link_libraries(korvenhale_assets PUBLIC korvenhale_core)
