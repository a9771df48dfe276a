# Installation: the program, the desktop entry that declares it the handler of
# korvenhale:// links, its AppStream metadata and icons. The program itself registers
# nothing; the desktop learns the handler from the installed entry.
include(GNUInstallDirs)

install(TARGETS korvenhale RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

set(KORVENHALE_EXEC "${CMAKE_INSTALL_FULL_BINDIR}/korvenhale")
# The build date (SOURCE_DATE_EPOCH, when set, for a reproducible build).
string(TIMESTAMP KORVENHALE_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(data/korvenhale.desktop.in "${GENERATED_DIR}/com.korvenhale.desktop.desktop" @ONLY)
configure_file(data/com.korvenhale.desktop.metainfo.xml.in "${GENERATED_DIR}/com.korvenhale.desktop.metainfo.xml" @ONLY)
install(FILES "${GENERATED_DIR}/com.korvenhale.desktop.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${GENERATED_DIR}/com.korvenhale.desktop.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
foreach(icon IN ITEMS "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" parts "${icon}")
  list(GET parts 0 size)
  list(GET parts 1 file)
  install(FILES "icons/${file}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps"
          RENAME com.korvenhale.desktop.png)
endforeach()

# Straight onto this machine (no DESTDIR staging): refresh the scheme-handler cache so
# korvenhale:// links open the program at once.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    find_program(KORVENHALE_UPDATE_DESKTOP_DATABASE update-desktop-database)
    if(KORVENHALE_UPDATE_DESKTOP_DATABASE)
      execute_process(COMMAND \"\${KORVENHALE_UPDATE_DESKTOP_DATABASE}\" -q \"${CMAKE_INSTALL_FULL_DATADIR}/applications\")
    endif()
  endif()
")
