# Run by cpack after it built the packages (CPACK_POST_BUILD_SCRIPTS), on
# each -dbgsym package in CPACK_PACKAGE_FILES, before cpack copies them out.
#
# cpack writes their md5sums with the staging folder's absolute paths, which
# name no installed file, and gives them no documentation folder. Each is
# rebuilt here as debhelper builds its -dbgsym packages: md5sums of the paths
# as installed, and usr/share/doc/PACKAGE-dbgsym a symbolic link to the folder
# of the package it depends on with the same version, whose copyright and
# changelog cover it, and the debugging files not executable.
find_program(PLEXOR_DPKG_DEB dpkg-deb REQUIRED)

foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(file_name "${package_file}" NAME)
  if(NOT file_name MATCHES "^(.+)-dbgsym_")
    continue()
  endif()
  set(main_package "${CMAKE_MATCH_1}")
  set(tree "${package_file}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${PLEXOR_DPKG_DEB}" --raw-extract "${package_file}" "${tree}"
    COMMAND_ERROR_IS_FATAL ANY)

  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${main_package}" "${tree}/usr/share/doc/${main_package}-dbgsym" SYMBOLIC)

  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT debug_files)
  set(md5sums "")
  foreach(path IN LISTS debug_files)
    if(IS_SYMLINK "${tree}/${path}")
      continue()
    endif()
    # Data, not programs: debhelper installs them 0644 as well.
    file(CHMOD "${tree}/${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${tree}/${path}" sum)
    string(APPEND md5sums "${sum}  ${path}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")

  file(REMOVE "${package_file}")
  execute_process(COMMAND "${PLEXOR_DPKG_DEB}" --root-owner-group -Zxz --build "${tree}"
    "${package_file}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
