# Fails the build when a source under src/ includes a header of a layer above its own.
# Every layer is a target of its own, but all of them live under src/, so a compiler
# would find an upward include; this check is what makes one fail.
#   cmake -DSOURCE_DIR=<repository>/src -DSTAMP=<file touched on success> -P check_layers.cmake
#
# Layers, lowest first, and what each may include besides itself:
#   base      src/base/                 -
#   platform  src/platform/             base
#   shell     src/shell/ (the core)     base platform
#   gtk       src/shell/gtk/            base platform shell
#   headless  src/shell/headless/       base platform shell
#   features  every other folder        base platform shell
#   program   src/app/, src/main.cpp    base platform shell features
# The backends sit beside each other, and the program's code sees neither: main.cpp asks
# the shell for its default backend, which the executable links.

cmake_minimum_required(VERSION 3.25)

set(allowed_base "base")
set(allowed_platform "base;platform")
set(allowed_shell "base;platform;shell")
set(allowed_gtk "base;platform;shell;gtk")
set(allowed_headless "base;platform;shell;headless")
set(allowed_features "base;platform;shell;features")
set(allowed_program "base;platform;shell;features;program")

# The layer of a path relative to src/.
function(layer_of relative out)
  if(relative MATCHES "^base/")
    set(layer base)
  elseif(relative MATCHES "^platform/")
    set(layer platform)
  elseif(relative MATCHES "^shell/gtk/")
    set(layer gtk)
  elseif(relative MATCHES "^shell/headless/")
    set(layer headless)
  elseif(relative MATCHES "^shell/")
    set(layer shell)
  elseif(relative MATCHES "^app/" OR relative STREQUAL "main.cpp")
    set(layer program)
  else()
    set(layer features)
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "check_layers: SOURCE_DIR must name the src folder")
endif()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.inc")
set(faults "")
foreach(source IN LISTS sources)
  layer_of("${source}" from)
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" target "${line}")
    # A header beside the source, or one made at build time, belongs to no other layer.
    get_filename_component(dir "${source}" DIRECTORY)
    if(NOT EXISTS "${SOURCE_DIR}/${target}" OR (dir AND EXISTS "${SOURCE_DIR}/${dir}/${target}"))
      continue()
    endif()
    layer_of("${target}" to)
    if(NOT to IN_LIST allowed_${from})
      string(REPLACE ";" ", " may "${allowed_${from}}")
      string(APPEND faults "\n  src/${source} includes \"${target}\": the ${from} layer may not include "
                           "the ${to} layer (it may include ${may})")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes that go up or across the layers:${faults}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
