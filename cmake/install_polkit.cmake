# Install-time part of cmake/install.cmake: the polkit action. polkit reads it from
# KORVENHALE_POLKIT_ACTIONS_DIR only, a system folder by default; a user who installs
# under a prefix of their own cannot write there, and gets the rest of the install and
# one line saying so. A macro: file(INSTALL) records the file in the caller's scope.
macro(korvenhale_install_polkit_action)
  if(IS_ABSOLUTE "${KORVENHALE_POLKIT_ACTIONS_DIR}")
    set(_kh_actions "${KORVENHALE_POLKIT_ACTIONS_DIR}")
  else()
    set(_kh_actions "${CMAKE_INSTALL_PREFIX}/${KORVENHALE_POLKIT_ACTIONS_DIR}")
  endif()
  set(_kh_writable 0)
  # Into a DESTDIR stage everything goes; otherwise the nearest existing folder must take it.
  if("$ENV{DESTDIR}" STREQUAL "")
    set(_kh_probe "${_kh_actions}")
    while(NOT EXISTS "${_kh_probe}")
      get_filename_component(_kh_probe "${_kh_probe}" DIRECTORY)
    endwhile()
    execute_process(COMMAND test -w "${_kh_probe}" RESULT_VARIABLE _kh_writable)
  endif()
  if(_kh_writable EQUAL 0)
    file(INSTALL DESTINATION "${_kh_actions}" TYPE FILE FILES "${KORVENHALE_POLICY}")
  else()
    message(STATUS "Not installing the polkit action: ${_kh_actions} is not writable (user verification stays "
                   "unavailable; the cache variable KORVENHALE_POLKIT_ACTIONS_DIR places it)")
  endif()
endmacro()
