# Install-time part of cmake/install.cmake: the desktop entry, written with the prefix the
# install uses. Macros, not functions: file(INSTALL) records what it puts in place
# (CMAKE_INSTALL_MANIFEST_FILES) in the scope it runs in.

# <prefix-relative or absolute folder> as an absolute path under the install's prefix.
macro(korvenhale_installed_path relative out)
  if(IS_ABSOLUTE "${relative}")
    set(${out} "${relative}")
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${relative}")
  endif()
endmacro()

# The program's path as the first word of Exec: bare when no character in it means
# anything to the desktop's command-line rules, else quoted with those characters escaped,
# then escaped once more as a desktop-entry string.
function(korvenhale_exec_word path out)
  if(path MATCHES "^[A-Za-z0-9/._+,:=@-]+$")
    set(${out} "${path}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\\" "\\\\" word "${path}")
  string(REPLACE "\"" "\\\"" word "${word}")
  string(REPLACE "`" "\\`" word "${word}")
  string(REPLACE "$" "\\$" word "${word}")
  string(REPLACE "\\" "\\\\" word "\"${word}\"")
  string(REPLACE "%" "%%" word "${word}")
  set(${out} "${word}" PARENT_SCOPE)
endfunction()

macro(korvenhale_install_entry)
  korvenhale_installed_path("${KORVENHALE_BINDIR}" _kh_bindir)
  korvenhale_installed_path("${KORVENHALE_DATADIR}/applications" _kh_apps)
  korvenhale_exec_word("${_kh_bindir}/korvenhale" KORVENHALE_EXEC)
  # Written first into a folder of this destination's own, so that installs to several
  # places at once (the tests') never write one another's entry.
  string(MD5 _kh_destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
  set(_kh_entry_stage "${KORVENHALE_ENTRY_STAGE}/${_kh_destination}")
  configure_file("${KORVENHALE_ENTRY_TEMPLATE}" "${_kh_entry_stage}/com.korvenhale.desktop.desktop" @ONLY)
  file(INSTALL DESTINATION "${_kh_apps}" TYPE FILE FILES "${_kh_entry_stage}/com.korvenhale.desktop.desktop")
  # Straight onto this machine (no DESTDIR staging, where a package's own triggers do it):
  # the scheme-handler cache, so korvenhale:// links open the program at once. Whether
  # this install made the cache goes to the uninstaller (cmake/install_uninstaller.cmake).
  set(KORVENHALE_HANDLER_CACHE_MADE FALSE)
  if("$ENV{DESTDIR}" STREQUAL "")
    find_program(KORVENHALE_UPDATE_DESKTOP_DATABASE update-desktop-database)
    if(KORVENHALE_UPDATE_DESKTOP_DATABASE)
      set(_kh_cache "${_kh_apps}/mimeinfo.cache")
      set(_kh_cache_existed FALSE)
      if(EXISTS "${_kh_cache}")
        set(_kh_cache_existed TRUE)
      endif()
      execute_process(COMMAND "${KORVENHALE_UPDATE_DESKTOP_DATABASE}" -q "${_kh_apps}")
      if(NOT _kh_cache_existed AND EXISTS "${_kh_cache}")
        set(KORVENHALE_HANDLER_CACHE_MADE TRUE)
      endif()
    else()
      message(STATUS "update-desktop-database not found (desktop-file-utils): korvenhale:// links open "
                     "the program once it has run on ${_kh_apps}")
    endif()
  endif()
endmacro()
