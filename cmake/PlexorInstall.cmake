# Install rules, the files a host project uses to find the plug-in, and the
# Debian packages (cpack -G DEB).
#
# Layout under the prefix (GNUInstallDirs):
#   ${libdir}/plexor/                 libplexor.so and the D-Bus TarvikWrapper.so:
#                                     the plug-in loads the wrapper from its own folder
#   ${libdir}/plexor/stand-in/        a copy of the plug-in beside the stand-in
#                                     wrapper, which plexor-host loads by default
#   ${includedir}/plexor/             the public C headers and version.h
#   ${datadir}/pkgconfig/plexor.pc    pkg-config file (variable plugindir)
#   ${libdir}/cmake/Plexor/           find_package(Plexor CONFIG)
#   ${bindir}/                        plexor-host, tarvik-app, plexor-log
#   ${datadir}/plexor/examples/       the example sessions and their payloads
#   ${datadir}/dbus-1/interfaces/     the bus interface's introspection file
#   ${datadir}/bash-completion/completions/
#                                     completion of the programs (completion/)
#   ${mandir}/man1/                   a manual page for each program
#
# Components, one Debian package each: runtime (plexor), dev (plexor-dev),
# tools (plexor-tools).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PLEXOR_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/plexor)
set(PLEXOR_INSTALL_STANDIN_DIR ${PLEXOR_INSTALL_PLUGINDIR}/stand-in)

# The plug-in and the D-Bus wrapper, the pair a host loads.
install(TARGETS plexor LIBRARY DESTINATION ${PLEXOR_INSTALL_PLUGINDIR} COMPONENT runtime)
if(TARGET TarvikWrapper_dbus)
  install(TARGETS TarvikWrapper_dbus
    LIBRARY DESTINATION ${PLEXOR_INSTALL_PLUGINDIR} COMPONENT runtime)
endif()

# The stand-in pair for plexor-host.
if(TARGET plexor-host)
  install(TARGETS plexor LIBRARY DESTINATION ${PLEXOR_INSTALL_STANDIN_DIR} COMPONENT tools)
  install(TARGETS TarvikWrapper LIBRARY DESTINATION ${PLEXOR_INSTALL_STANDIN_DIR} COMPONENT tools)
endif()

# Files installed compressed, as Debian wants them: gzip -9n, so the same
# input gives the same bytes.
set(PLEXOR_GZ_DIR ${PROJECT_BINARY_DIR}/gz)
set(plexor_gz_outputs "")
function(plexor_gzip source output)
  add_custom_command(OUTPUT ${PLEXOR_GZ_DIR}/${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PLEXOR_GZ_DIR}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${source} ${PLEXOR_GZ_DIR}/${output}
    DEPENDS ${source} VERBATIM)
  set(plexor_gz_outputs ${plexor_gz_outputs} ${PLEXOR_GZ_DIR}/${output} PARENT_SCOPE)
endfunction()

# Programs and their manual pages.
foreach(program plexor-host tarvik-app plexor-log)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    plexor_gzip(${PROJECT_SOURCE_DIR}/man/${program}.1 ${program}.1.gz)
    install(FILES ${PLEXOR_GZ_DIR}/${program}.1.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endforeach()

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

# The packages carry the Debian changelog; CHANGELOG.md is the detailed one.
plexor_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog changelog.gz)
add_custom_target(plexor_compressed ALL DEPENDS ${plexor_gz_outputs})

# Documentation each package carries (Debian wants a copyright file in each).
foreach(component runtime dev tools)
  if(component STREQUAL "runtime")
    set(package plexor)
  else()
    set(package plexor-${component})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PLEXOR_GZ_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# pkg-config and CMake package files find everything relative to their own
# place, so an installed tree can be moved (DESTDIR staging, --prefix).
file(RELATIVE_PATH PLEXOR_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_DATADIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" PLEXOR_PC_TO_PREFIX "${PLEXOR_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/plexor.pc.in
  ${PROJECT_BINARY_DIR}/generated/plexor.pc @ONLY)
# The file names no architecture's folder of its own, so it goes where the
# architecture-independent -dev package may put it.
install(FILES ${PROJECT_BINARY_DIR}/generated/plexor.pc
  DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig COMPONENT dev)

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

# Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plexor)
set(CPACK_PACKAGE_VENDOR "The Plexor developers")
set(CPACK_PACKAGE_CONTACT "The Plexor developers <plexor@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME plexor)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME plexor-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "plexor (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME plexor-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "message-routing plug-in for a desktop suite\nThe plug-in a host process loads, with the wrapper library that connects\nit to other applications over the D-Bus session bus.")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "message-routing plug-in for a desktop suite (development files)\nThe C headers of the plug-in's boundary, a pkg-config file and a CMake\npackage for host programs that load the plug-in.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "message-routing plug-in for a desktop suite (tools)\nplexor-host runs session files against the plug-in, tarvik-app plays an\noutside application on the bus, plexor-log reads the plug-in's log files.")
include(CPack)
