# Installation: the program, the desktop entry that declares it the handler of
# korvenhale:// links, its AppStream metadata, icons and polkit action. The program itself
# registers nothing; the desktop learns the handler from the installed entry.
#
# Everything that names a place is worked out when installing, not when configuring:
# `cmake --install build --prefix <p>` (with or without DESTDIR) gets an entry whose Exec
# names <p>/bin/korvenhale.
include(GNUInstallDirs)

# polkit reads action files only from its own folder, whatever the install prefix.
set(KORVENHALE_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions" CACHE PATH "Where polkit looks for action files")

# The icon theme's sizes: every image of the icon file, written out as PNG when building.
add_executable(ico_to_png tools/ico_to_png.cpp src/app/window_icon.cpp)
target_link_libraries(ico_to_png PRIVATE korvenhale_base ZLIB::ZLIB)
set(KORVENHALE_ICON_SIZES 16 24 32 48 64 128 256)
set(_theme_icons "")
foreach(size IN LISTS KORVENHALE_ICON_SIZES)
  set(png "${GENERATED_DIR}/icons/${size}x${size}/com.korvenhale.desktop.png")
  add_custom_command(OUTPUT "${png}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${GENERATED_DIR}/icons/${size}x${size}"
    COMMAND ico_to_png "${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico" ${size} "${png}"
    DEPENDS ico_to_png "${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico"
    COMMENT "Writing the ${size} pixel icon for the icon theme"
    VERBATIM)
  list(APPEND _theme_icons "${png}")
endforeach()
add_custom_target(korvenhale_theme_icons ALL DEPENDS ${_theme_icons})

# Where the install writes its own uninstaller (cmake/install_uninstaller.cmake).
set(KORVENHALE_UNINSTALLER "${CMAKE_INSTALL_DATADIR}/korvenhale/uninstall.sh")

# The folders this install may create, noted before anything is put in place so that the
# uninstaller removes the ones it made and no other.
set(_install_dirs "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_DATADIR}/applications"
    "${CMAKE_INSTALL_DATADIR}/metainfo" "${CMAKE_INSTALL_DATADIR}/korvenhale" "${KORVENHALE_POLKIT_ACTIONS_DIR}")
foreach(size IN LISTS KORVENHALE_ICON_SIZES)
  list(APPEND _install_dirs "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
endforeach()
install(CODE "
  set(KORVENHALE_INSTALL_DIRS \"${_install_dirs}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/install_folders.cmake\")
  korvenhale_note_missing_folders()
")

# Debug information makes the program twenty times larger; a packager whose tools keep it
# apart (a -dbgsym package) turns this off.
option(KORVENHALE_INSTALL_STRIP "Strip the program as it is installed" ON)
if(KORVENHALE_INSTALL_STRIP)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)")
endif()
install(TARGETS korvenhale RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The build date (SOURCE_DATE_EPOCH, when set, for a reproducible build).
string(TIMESTAMP KORVENHALE_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(data/com.korvenhale.desktop.metainfo.xml.in "${GENERATED_DIR}/com.korvenhale.desktop.metainfo.xml" @ONLY)
install(FILES "${GENERATED_DIR}/com.korvenhale.desktop.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
foreach(size IN LISTS KORVENHALE_ICON_SIZES)
  install(FILES "${GENERATED_DIR}/icons/${size}x${size}/com.korvenhale.desktop.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
endforeach()

# The entry, written with the prefix this install uses; then, straight onto this machine
# (no DESTDIR staging), the scheme-handler cache, so korvenhale:// links open the program
# at once; then the polkit action, where it can go.
install(CODE "
  set(KORVENHALE_ENTRY_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/data/korvenhale.desktop.in\")
  set(KORVENHALE_ENTRY_STAGE \"${CMAKE_CURRENT_BINARY_DIR}/install-entry\")
  set(KORVENHALE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(KORVENHALE_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/install_entry.cmake\")
  korvenhale_install_entry()
  set(KORVENHALE_POLICY \"${CMAKE_CURRENT_SOURCE_DIR}/data/com.korvenhale.desktop.policy\")
  set(KORVENHALE_POLKIT_ACTIONS_DIR \"${KORVENHALE_POLKIT_ACTIONS_DIR}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/install_polkit.cmake\")
  korvenhale_install_polkit_action()
")

# Last, the uninstaller, listing everything above.
install(CODE "
  set(KORVENHALE_UNINSTALLER \"${KORVENHALE_UNINSTALLER}\")
  set(KORVENHALE_UNINSTALLER_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/cmake/uninstall.sh.in\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/install_uninstaller.cmake\")
  korvenhale_write_uninstaller()
")
