# Run by `cmake --install` before any file goes in place (variables from the
# install rules: template, appdir, work, built, build_dir): checks that the
# build has made everything the install takes, writes the desktop entry for
# this prefix into the work folder and stops the install if it does not
# validate, so no such entry is ever installed or registered.
set(missing)
foreach(file ${built})
  if(NOT EXISTS "${file}")
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "The build has not made everything the install takes; nothing was installed. "
    "Build it first (cmake --build ${build_dir}, or scripts/run), then install again. Missing:\n  ${missing}")
endif()

set(prefix "${CMAKE_INSTALL_PREFIX}")
# The entry and the scheme handler name the executable by this path, which
# the desktop resolves from a folder of its own.
if(NOT IS_ABSOLUTE "${prefix}")
  message(FATAL_ERROR "The install prefix \"${prefix}\" is not an absolute path; nothing was installed. "
    "Give --prefix a full path, for example --prefix \"$ENV{PWD}/${prefix}\" or --prefix ~/.local.")
endif()
set(exe "${prefix}/${appdir}/halvets-desktop")

# Refused before anything is installed: no quoting carries a control
# character through an Exec line, CMake takes a backslash for a folder
# separator, and GLib looks for the executable under the doubled %% that
# the Exec line must spell a % with.
set(controls 127)
foreach(code RANGE 1 31)
  list(APPEND controls ${code})
endforeach()
foreach(code ${controls})
  string(ASCII ${code} control)
  string(FIND "${exe}" "${control}" at)
  if(NOT at EQUAL -1)
    set(refused "a newline or another control character")
  endif()
endforeach()
if(exe MATCHES "\\\\")
  set(refused "a backslash")
elseif(exe MATCHES "%")
  set(refused "a %")
endif()
if(DEFINED refused)
  message(FATAL_ERROR "The install folder \"${exe}\" holds ${refused}, which its desktop entry "
    "cannot name; nothing was installed. Install into a prefix without one.")
endif()

# Exec rules: an argument with a reserved character goes in double quotes,
# where ", ` and $ take a backslash; then the string value's own escape
# doubles every backslash.
set(arg "${exe}")
if(arg MATCHES "[ \"'<>~|&;$*?#`()]")
  string(REPLACE "\"" "\\\"" arg "${arg}")
  string(REPLACE "`" "\\`" arg "${arg}")
  string(REPLACE "$" "\\$" arg "${arg}")
  set(arg "\"${arg}\"")
endif()
string(REPLACE "\\" "\\\\" arg "${arg}")

file(READ "${template}" entry)
string(REPLACE "@HALVETS_EXEC@" "${arg}" entry "${entry}")
set(entry_file "${work}/app.halvets.desktop.desktop")
file(WRITE "${entry_file}" "${entry}")

find_program(desktop_file_validate desktop-file-validate)
if(desktop_file_validate)
  execute_process(COMMAND "${desktop_file_validate}" "${entry_file}"
    RESULT_VARIABLE invalid OUTPUT_VARIABLE report ERROR_VARIABLE report)
  # It only warns of text that is not UTF-8, which GLib refuses to read.
  if(NOT invalid EQUAL 0 OR report MATCHES ": (error|warning): ")
    message(FATAL_ERROR "The desktop entry for the install prefix \"${prefix}\" does not validate; "
      "nothing was installed or registered:\n${report}")
  endif()
endif()
