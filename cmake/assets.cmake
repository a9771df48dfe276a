# Front ends compiled into programs: make_asset_table turns every file of a folder into the
# constant asset table of a library that defines shell::embedded_assets(). The program gets
# the table of KORVENHALE_FRONTEND_DIST (korvenhale_assets); the end-to-end tests' build of
# the program gets one of the test front end (tests/e2e/tests.cmake).

# The build step's code, shared with the tests and benchmarks that make tables of their own.
add_library(korvenhale_asset_builder STATIC tools/asset_table/table_builder.cpp)
target_include_directories(korvenhale_asset_builder PUBLIC tools/asset_table src)
target_link_libraries(korvenhale_asset_builder PUBLIC korvenhale_base OpenSSL::Crypto PkgConfig::BROTLI)

add_executable(make_asset_table tools/asset_table/make_asset_table.cpp)
target_link_libraries(make_asset_table PRIVATE korvenhale_asset_builder)

# A table built in memory and served by the program's own table class (tests and benchmarks).
add_library(korvenhale_asset_loader STATIC EXCLUDE_FROM_ALL tools/asset_table/loaded_table.cpp)
target_link_libraries(korvenhale_asset_loader PUBLIC korvenhale_asset_builder korvenhale_core)

set(KORVENHALE_ASSET_QUALITY 11 CACHE STRING "Brotli quality (0-11) of the embedded front-end files")

# korvenhale_asset_table(<library> <folder> [DEPENDS <file>...])
# A static library holding the asset table of every file under <folder>. The generator's
# depfile names every file and folder there, so an edited file and an added or removed one
# (which changes its folder) both regenerate the table; DEPENDS names what else must be
# up to date first (the step that fills a generated folder).
function(korvenhale_asset_table library folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "korvenhale_asset_table(${library}): unknown argument ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(source "${GENERATED_DIR}/${library}_table.cpp")
  set(depfile "${GENERATED_DIR}/${library}_table.d")
  add_custom_command(OUTPUT "${source}"
    COMMAND make_asset_table --quality ${KORVENHALE_ASSET_QUALITY} --depfile "${depfile}" "${folder}" "${source}"
    DEPENDS make_asset_table ${arg_DEPENDS}
    DEPFILE "${depfile}"
    COMMENT "Compiling the front end in ${folder} into the asset table of ${library}"
    VERBATIM)
  add_library(${library} STATIC "${source}")
  target_link_libraries(${library} PUBLIC korvenhale_core)
endfunction()

korvenhale_asset_table(korvenhale_assets "${KORVENHALE_FRONTEND_DIST}")
