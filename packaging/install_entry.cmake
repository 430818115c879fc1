# Run by `cmake --install` after the files are in place (variables from the
# install rules: appdir, register, work; the entry was written and checked
# by write_entry.cmake). file(INSTALL) lists each file in the manifest by its
# final path, as CMake lists its own, also under DESTDIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")

file(INSTALL DESTINATION "${prefix}/share/applications" TYPE FILE
  FILES "${work}/app.halvets.desktop.desktop")

# Marks the folder as one the updater may replace.
file(WRITE "${work}/.halvets-install" "")
file(INSTALL DESTINATION "${prefix}/${appdir}" TYPE FILE FILES "${work}/.halvets-install")

file(REMOVE "${work}/halvets-desktop")
file(CREATE_LINK "../${appdir}/halvets-desktop" "${work}/halvets-desktop" SYMBOLIC)
file(INSTALL DESTINATION "${prefix}/bin" TYPE FILE FILES "${work}/halvets-desktop")

# A staged install (DESTDIR) is registered by whoever unpacks it.
if(register AND "$ENV{DESTDIR}" STREQUAL "")
  find_program(update_desktop_database update-desktop-database)
  if(update_desktop_database)
    execute_process(COMMAND "${update_desktop_database}" -q "${prefix}/share/applications")
  endif()
  find_program(gtk_update_icon_cache gtk-update-icon-cache)
  if(gtk_update_icon_cache AND EXISTS "${prefix}/share/icons/hicolor/index.theme")
    execute_process(COMMAND "${gtk_update_icon_cache}" -q -t "${prefix}/share/icons/hicolor")
  endif()
  find_program(xdg_mime xdg-mime)
  if(xdg_mime)
    execute_process(COMMAND "${xdg_mime}" default app.halvets.desktop.desktop x-scheme-handler/halvets)
  endif()
endif()
