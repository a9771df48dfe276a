# Install-time part of cmake/install.cmake: the uninstaller, written last into the install
# itself (cmake/uninstall.sh.in). It names every file this install put in place, itself
# included, the handler cache when an install made it, and the folders the install made;
# what an earlier install under the same prefix (and DESTDIR) listed stays listed while it
# exists, so installing again over it forgets nothing. Paths are as installed, without
# DESTDIR. The build folder holds none of this: rebuilding, or installing that build
# elsewhere (as the tests do), never changes what an uninstall removes.

include("${CMAKE_CURRENT_LIST_DIR}/install_entry.cmake")

# <path> as one word of sh, quoted.
function(korvenhale_sh_word path out)
  if(path MATCHES "\n")
    message(FATAL_ERROR "Cannot install to a path with a line break: ${path}")
  endif()
  string(REPLACE "'" "'\\''" quoted "${path}")
  set(${out} "'${quoted}'" PARENT_SCOPE)
endfunction()

# The arguments of each `<command> '<path>'...` line of an earlier uninstaller, unquoted.
function(korvenhale_earlier_steps script command out)
  set(found "")
  if(EXISTS "${script}")
    file(STRINGS "${script}" lines REGEX "^${command} '")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^${command} '(.*)'( [01])?$" "\\1" path "${line}")
      string(REPLACE "'\\''" "'" path "${path}")
      list(APPEND found "${path}")
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Whether an earlier uninstaller says an install made the handler cache.
function(korvenhale_earlier_cache_made script out)
  set(made FALSE)
  if(EXISTS "${script}")
    file(STRINGS "${script}" lines REGEX "^handler_cache '.*' 1$")
    if(lines)
      set(made TRUE)
    endif()
  endif()
  set(${out} ${made} PARENT_SCOPE)
endfunction()

function(korvenhale_uninstall_steps script files cache_made out)
  set(destination "$ENV{DESTDIR}${script}")
  korvenhale_earlier_steps("${destination}" remove_file earlier_files)
  korvenhale_earlier_steps("${destination}" remove_folder earlier_folders)
  korvenhale_earlier_cache_made("${destination}" earlier_made)
  if(earlier_made)
    set(cache_made TRUE)
  endif()

  # The files, the cache aside: it goes (or stays, rebuilt) once the entry is gone.
  korvenhale_installed_path("${KORVENHALE_DATADIR}/applications" applications)
  list(APPEND files ${earlier_files})
  list(REMOVE_ITEM files "${applications}/mimeinfo.cache" "${script}")
  list(REMOVE_DUPLICATES files)
  set(steps "")
  foreach(file IN LISTS files)
    if(EXISTS "$ENV{DESTDIR}${file}" OR IS_SYMLINK "$ENV{DESTDIR}${file}")
      korvenhale_sh_word("${file}" word)
      string(APPEND steps "remove_file ${word}\n")
    endif()
  endforeach()
  korvenhale_sh_word("${script}" word)
  string(APPEND steps "remove_file ${word}\n")
  korvenhale_sh_word("${applications}" word)
  if(cache_made)
    string(APPEND steps "handler_cache ${word} 1\n")
  else()
    string(APPEND steps "handler_cache ${word} 0\n")
  endif()

  # The folders, deepest first.
  get_property(folders GLOBAL PROPERTY KORVENHALE_MISSING_FOLDERS)
  list(APPEND folders ${earlier_folders})
  set(by_depth "")
  foreach(dir IN LISTS folders)
    if(IS_DIRECTORY "$ENV{DESTDIR}${dir}")
      string(REGEX REPLACE "[^/]" "" slashes "${dir}")
      string(LENGTH "${slashes}" depth)
      math(EXPR key "1000 - ${depth}")
      list(APPEND by_depth "${key}|${dir}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES by_depth)
  list(SORT by_depth)
  foreach(entry IN LISTS by_depth)
    string(REGEX REPLACE "^[0-9]+\\|" "" dir "${entry}")
    korvenhale_sh_word("${dir}" word)
    string(APPEND steps "remove_folder ${word}\n")
  endforeach()
  set(${out} "${steps}" PARENT_SCOPE)
endfunction()

# A macro: the uninstaller joins CMAKE_INSTALL_MANIFEST_FILES in the caller's scope.
macro(korvenhale_write_uninstaller)
  korvenhale_installed_path("${KORVENHALE_UNINSTALLER}" _kh_script)
  # Its folder first: the steps name the folders the install made that exist.
  get_filename_component(_kh_script_dir "$ENV{DESTDIR}${_kh_script}" DIRECTORY)
  file(MAKE_DIRECTORY "${_kh_script_dir}")
  korvenhale_uninstall_steps("${_kh_script}" "${CMAKE_INSTALL_MANIFEST_FILES}"
                             "${KORVENHALE_HANDLER_CACHE_MADE}" KORVENHALE_UNINSTALL_STEPS)
  message(STATUS "Installing: $ENV{DESTDIR}${_kh_script}")
  configure_file("${KORVENHALE_UNINSTALLER_TEMPLATE}" "$ENV{DESTDIR}${_kh_script}" @ONLY)
  file(CHMOD "$ENV{DESTDIR}${_kh_script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_kh_script}")
endmacro()
