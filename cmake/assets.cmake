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

# The generator's depfile names every file and folder of the front end, so an edited file
# and an added or removed one (which changes its folder) both regenerate the table.
set(KORVENHALE_ASSET_QUALITY 11 CACHE STRING "Brotli quality (0-11) of the embedded front-end files")
set(_asset_table_source "${GENERATED_DIR}/asset_table.cpp")
add_custom_command(OUTPUT "${_asset_table_source}"
  COMMAND make_asset_table --quality ${KORVENHALE_ASSET_QUALITY} --depfile "${GENERATED_DIR}/asset_table.d"
          "${KORVENHALE_FRONTEND_DIST}" "${_asset_table_source}"
  DEPENDS make_asset_table
  DEPFILE "${GENERATED_DIR}/asset_table.d"
  COMMENT "Compiling the front end in ${KORVENHALE_FRONTEND_DIST} into the asset table"
  VERBATIM)

add_library(korvenhale_assets STATIC "${_asset_table_source}")
target_link_libraries(korvenhale_assets PUBLIC korvenhale_core)
