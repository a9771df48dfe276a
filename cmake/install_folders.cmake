# Install-time part of cmake/install.cmake: which folders the install makes, noted before
# anything is put in place, so that the uninstall removes those once empty and never a
# folder that was there before. Paths are as installed, without DESTDIR.

function(korvenhale_note_missing_folders)
  set(missing "")
  foreach(dir IN LISTS KORVENHALE_INSTALL_DIRS)
    if(NOT IS_ABSOLUTE "${dir}")
      set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    while(NOT EXISTS "$ENV{DESTDIR}${dir}" AND NOT dir STREQUAL "/")
      list(APPEND missing "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
  set_property(GLOBAL PROPERTY KORVENHALE_MISSING_FOLDERS "${missing}")
endfunction()
