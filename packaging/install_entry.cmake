# Run by `cmake --install` after the files are in place (variables from the
# install rules: template, appdir, register).
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(root "$ENV{DESTDIR}${prefix}")
set(exe "${prefix}/${appdir}/halvets-desktop")

# The Exec key's quoting rules reserve these; such a prefix is refused
# rather than written half-escaped.
if(exe MATCHES "[\"`$\\\\%\n]")
  message(FATAL_ERROR "The install prefix ${prefix} holds a character a desktop entry cannot carry")
endif()
if(exe MATCHES " ")
  set(exe "\"${exe}\"")
endif()

file(READ "${template}" entry)
string(REPLACE "@HALVETS_EXEC@" "${exe}" entry "${entry}")
set(entry_file "${root}/share/applications/app.halvets.desktop.desktop")
message(STATUS "Installing: ${entry_file}")
file(WRITE "${entry_file}" "${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry_file}")

# Marks the folder as one the updater may replace.
set(marker "${root}/${appdir}/.halvets-install")
file(WRITE "${marker}" "")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${marker}")

set(link "${root}/bin/halvets-desktop")
message(STATUS "Installing: ${link}")
file(MAKE_DIRECTORY "${root}/bin")
file(REMOVE "${link}")
file(CREATE_LINK "../${appdir}/halvets-desktop" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")

# A staged install (DESTDIR) is registered by whoever unpacks it.
if(register AND "$ENV{DESTDIR}" STREQUAL "")
  find_program(update_desktop_database update-desktop-database)
  if(update_desktop_database)
    execute_process(COMMAND "${update_desktop_database}" -q "${root}/share/applications")
  endif()
  find_program(gtk_update_icon_cache gtk-update-icon-cache)
  if(gtk_update_icon_cache AND EXISTS "${root}/share/icons/hicolor/index.theme")
    execute_process(COMMAND "${gtk_update_icon_cache}" -q -t "${root}/share/icons/hicolor")
  endif()
  find_program(xdg_mime xdg-mime)
  if(xdg_mime)
    execute_process(COMMAND "${xdg_mime}" default app.halvets.desktop.desktop x-scheme-handler/halvets)
  endif()
endif()
