# Install rules, the files a host project uses to find the plug-in, and the
# Debian packages (cpack -G DEB). The folders come from PlexorInstallDirs.
#
# Layout under the prefix (${libdir} is lib/<multiarch triplet> on Debian):
#   ${libdir}/plexor/                 libplexor.so and the D-Bus TarvikWrapper.so:
#                                     the plug-in loads the wrapper from its own folder
#   ${libdir}/plexor/stand-in/        a copy of the plug-in beside the stand-in
#                                     wrapper, which plexor-host loads by default
#   ${includedir}/plexor/             the public C headers and version.h
#   ${libdir}/pkgconfig/plexor.pc     pkg-config file (variable plugindir)
#   ${libdir}/cmake/Plexor/           find_package(Plexor CONFIG)
#   ${bindir}/                        plexor-host, tarvik-app, plexor-log
#   ${datadir}/plexor/examples/       the example sessions and their payloads
#   ${datadir}/dbus-1/interfaces/     the bus interface's introspection file
#   ${datadir}/bash-completion/completions/
#                                     completion of the programs (completion/)
#   ${datadir}/doc/plexor/            README.md and docs/ as in the sources
#   ${mandir}/man1, man3, man7        the programs, plexor(3), plexor-bus(7)
#   ${datadir}/lintian/overrides/     each package's accepted lintian tags, with
#                                     their reasons (packaging/lintian/)
#
# Components, one Debian package each: runtime (plexor), dev (plexor-dev),
# tools (plexor-tools); runtime and tools each have a -dbgsym package with
# their debugging information.
#
# Files that name absolute paths (plexor.pc, the manual pages) are written at
# install time, for the prefix of that install: cpack installs with the
# prefix /usr into a staging folder (DESTDIR), cmake --install with the
# prefix it is given.

include(CMakePackageConfigHelpers)

set(PLEXOR_GEN_DIR ${PROJECT_BINARY_DIR}/install-generated)

# The plug-in and the D-Bus wrapper, the pair a host loads.
install(TARGETS plexor LIBRARY DESTINATION ${PLEXOR_INSTALL_PLUGINDIR} COMPONENT runtime)
if(TARGET TarvikWrapper_dbus)
  install(TARGETS TarvikWrapper_dbus
    LIBRARY DESTINATION ${PLEXOR_INSTALL_PLUGINDIR} COMPONENT runtime)
endif()

# The stand-in pair for plexor-host. Its plug-in is the same file as the
# runtime package's, installed stripped: its debugging information is the
# runtime's, found by the build id they share, so the two -dbgsym packages
# never carry the same file.
if(TARGET plexor-host)
  install(TARGETS plexor LIBRARY DESTINATION ${PLEXOR_INSTALL_STANDIN_DIR} COMPONENT tools)
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PLEXOR_INSTALL_STANDIN_DIR}/libplexor.so\"
      COMMAND_ERROR_IS_FATAL ANY)" COMPONENT tools)
  install(TARGETS TarvikWrapper LIBRARY DESTINATION ${PLEXOR_INSTALL_STANDIN_DIR} COMPONENT tools)
endif()

# plexor_install_man(PAGE COMPONENT): man/PAGE, compressed as Debian wants
# (gzip -9n: the same input gives the same bytes), with the paths it names
# under /usr moved to the install's prefix.
function(plexor_install_man page component)
  string(REGEX MATCH "[1-9]$" section ${page})
  install(CODE "set(PLEXOR_MAN_SOURCE \"${PROJECT_SOURCE_DIR}/man/${page}\")
    set(PLEXOR_MAN_OUTPUT \"${PLEXOR_GEN_DIR}/${component}/${page}.gz\")
    set(PLEXOR_MAN_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/PlexorManPage.cmake\")" COMPONENT ${component})
  install(FILES ${PLEXOR_GEN_DIR}/${component}/${page}.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# Programs and their manual pages.
foreach(program plexor-host tarvik-app plexor-log)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    plexor_install_man(${program}.1 tools)
  endif()
endforeach()
plexor_install_man(plexor.3 dev)
plexor_install_man(plexor-bus.7 runtime)

# Headers.
file(GLOB public_headers ${PROJECT_SOURCE_DIR}/include/plexor/*.h)
install(FILES ${public_headers} ${PROJECT_BINARY_DIR}/generated/plexor/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/plexor COMPONENT dev)

# Examples.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/plexor/examples COMPONENT tools
  FILES_MATCHING PATTERN "*.session" PATTERN "*.xml" PATTERN "*.py"
  PATTERN "CMakeLists.txt" EXCLUDE)

# The bus interface description, where the D-Bus wrapper's folder has one.
file(GLOB interface_files ${PROJECT_SOURCE_DIR}/wrapper/dbus/*.xml)
if(interface_files)
  install(FILES ${interface_files}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces COMPONENT runtime)
endif()

# The README and every page of docs/, in the layout of the sources so that
# their links to each other hold. Uncompressed for the same reason.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${PLEXOR_INSTALL_DOCDIR}
  COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${PLEXOR_INSTALL_DOCDIR}/docs
  COMPONENT runtime)

# The packages carry the Debian changelog; CHANGELOG.md is the detailed one.
set(PLEXOR_GZ_DIR ${PROJECT_BINARY_DIR}/gz)
add_custom_command(OUTPUT ${PLEXOR_GZ_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PLEXOR_GZ_DIR}
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${PROJECT_SOURCE_DIR}/packaging/changelog
    ${PLEXOR_GZ_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(plexor_compressed ALL DEPENDS ${PLEXOR_GZ_DIR}/changelog.gz)

# What each package carries for Debian: copyright and changelog in its own
# documentation folder, and the lintian tags it accepts, with reasons.
foreach(component runtime dev tools)
  if(component STREQUAL "runtime")
    set(package plexor)
  else()
    set(package plexor-${component})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PLEXOR_GZ_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/lintian/${package})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/${package}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
  endif()
endforeach()

# pkg-config: plain absolute paths of the install's prefix, the same that
# the CMake package below resolves to.
install(CODE "set(PLEXOR_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(PLEXOR_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(PLEXOR_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/templates/plexor.pc.in\"
    \"${PLEXOR_GEN_DIR}/dev/plexor.pc\" @ONLY)" COMPONENT dev)
install(FILES ${PLEXOR_GEN_DIR}/dev/plexor.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

set(PLEXOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Plexor)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/PlexorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/generated/PlexorConfig.cmake
  INSTALL_DESTINATION ${PLEXOR_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR PLEXOR_INSTALL_PLUGINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/PlexorConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/PlexorConfig.cmake
  ${PROJECT_BINARY_DIR}/generated/PlexorConfigVersion.cmake
  DESTINATION ${PLEXOR_INSTALL_CMAKEDIR} COMPONENT dev)

# Debian packages. No maintainer scripts: nothing is on the loader's search
# path (hosts dlopen the plug-in by its full path), so no ldconfig, and there
# are no configuration files, so removal and purge leave nothing behind.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plexor)
set(CPACK_PACKAGE_VENDOR "The Plexor developers")
set(CPACK_PACKAGE_CONTACT "The Plexor developers <plexor@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install with DESTDIR, so that the install-time files see /usr as prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# One source for all packages, named in each (-dbgsym ones included), so
# that tools such as lintian see them as one group.
set(CPACK_DEBIAN_PACKAGE_SOURCE plexor)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The -dbgsym packages take the debugging information out of the binaries
# (which leaves them stripped); CPACK_STRIP_FILES would strip it first.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_TOOLS_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PlexorDebugPackages.cmake)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME plexor)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The D-Bus wrapper speaks on the user's session bus.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "default-dbus-session-bus | dbus-session-bus")
# plexor-bus(7) points to plexor(3) and tarvik-app(1).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "plexor-dev, plexor-tools")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME plexor-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "plexor (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME plexor-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# The tools' manual pages name plexor-bus(7) and the README, which the
# runtime package carries.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "plexor (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "message-routing plug-in for a desktop suite\nThe plug-in a host process loads, with the wrapper library that connects\nit to other applications over the D-Bus session bus.")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "message-routing plug-in for a desktop suite (development files)\nThe C headers of the plug-in's boundary, a pkg-config file and a CMake\npackage for host programs that load the plug-in.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "message-routing plug-in for a desktop suite (tools)\nplexor-host runs session files against the plug-in, tarvik-app plays an\noutside application on the bus, plexor-log reads the plug-in's log files.")
include(CPack)
