# Run at install time (see plexor_install_man in PlexorInstall.cmake): writes
# the manual page PLEXOR_MAN_SOURCE, gzip -9n compressed, to PLEXOR_MAN_OUTPUT.
#
# A page names the installed files as the Debian packages place them: under
# /usr, with the library folder written /usr/lib/\fItriplet\fP/. Here those
# paths become the ones of this install: CMAKE_INSTALL_PREFIX instead of /usr
# and PLEXOR_MAN_LIBDIR (relative to the prefix) for the library folder.
# Only the project's own folders are rewritten; other paths stay as written.
file(READ "${PLEXOR_MAN_SOURCE}" page)
# Hyphens as \- in what is put in: a plain hyphen is a place to break the
# line, and a path must come out whole.
string(REPLACE "-" "\\-" prefix "${CMAKE_INSTALL_PREFIX}")
string(REPLACE "-" "\\-" libdir "${PLEXOR_MAN_LIBDIR}")
string(REPLACE "/usr/lib/\\fItriplet\\fP/" "${prefix}/${libdir}/" page "${page}")
foreach(folder "share/doc/plexor" "share/plexor" "share/dbus\\-1/interfaces"
        "share/dbus-1/interfaces" "include/plexor")
  string(REPLACE "/usr/${folder}" "${prefix}/${folder}" page "${page}")
endforeach()
get_filename_component(output_dir "${PLEXOR_MAN_OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
string(REGEX REPLACE "\\.gz$" "" plain "${PLEXOR_MAN_OUTPUT}")
file(WRITE "${plain}" "${page}")
execute_process(COMMAND gzip -9nf "${plain}" COMMAND_ERROR_IS_FATAL ANY)
