# Install folders, settled before any subdirectory reads them.
#
# Libraries go to the multiarch folder lib/<triplet> wherever the toolchain
# names one (Debian and its derivatives), whatever the prefix: a tree
# installed with --prefix and the Debian packages then have the same layout,
# and the relative paths compiled into the programs (plexor-host finds its
# stand-in pair from its own folder) hold for both. -DCMAKE_INSTALL_LIBDIR
# chooses another folder.
#
#   PLEXOR_INSTALL_PLUGINDIR    ${libdir}/plexor: libplexor.so beside the D-Bus
#                               TarvikWrapper.so (never on the loader's path:
#                               hosts dlopen the plug-in by its full path)
#   PLEXOR_INSTALL_STANDIN_DIR  ${libdir}/plexor/stand-in
#   PLEXOR_INSTALL_DOCDIR       share/doc/plexor, the runtime package's folder

# A build folder configured before this rule holds GNUInstallDirs' own
# default ("lib", with GNUInstallDirs' help text): that one moves too, a
# value given on the command line stays. The choice is made once per build
# folder (PLEXOR_LIBDIR_CHOSEN).
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT PLEXOR_LIBDIR_CHOSEN)
  set(PLEXOR_LIBDIR_CHOSEN ON CACHE INTERNAL "CMAKE_INSTALL_LIBDIR was chosen")
  get_property(libdir_help CACHE CMAKE_INSTALL_LIBDIR PROPERTY HELPSTRING)
  if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR
     (CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND libdir_help STREQUAL "Object code libraries (lib)"))
    set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}"
      CACHE PATH "Object code libraries (lib/<multiarch triplet>)" FORCE)
  endif()
endif()
include(GNUInstallDirs)

set(PLEXOR_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/plexor)
set(PLEXOR_INSTALL_STANDIN_DIR ${PLEXOR_INSTALL_PLUGINDIR}/stand-in)
set(PLEXOR_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/plexor)
