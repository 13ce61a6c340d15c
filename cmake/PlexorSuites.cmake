# What the test suites need beyond the build's own libraries, checked at
# configure time so that a missing tool fails here instead of leaving a suite
# out unnoticed: CI starts from a clean machine, and a suite that quietly
# skips proves nothing.
#
# PLEXOR_REQUIRE_SUITES (ON by default) makes each of them required;
# -DPLEXOR_REQUIRE_SUITES=OFF builds without them and names, at configure
# time, every suite that is left out. scripts/setup.sh installs them all.
# PLEXOR_HAVE_DBUS, PLEXOR_HAVE_PYTHON_GI, PLEXOR_HAVE_PACKAGING and
# PLEXOR_MAN tell the suites' own CMakeLists what is there.
option(PLEXOR_REQUIRE_SUITES
  "Fail the configure when a library or tool a part or a test suite needs is missing" ON)

# plexor_require_suite(FOUND PACKAGE WHAT): FOUND is a variable that is true
# when the dependency is present, PACKAGE the Debian package that provides
# it, WHAT the suites that need it.
function(plexor_require_suite found package what)
  if(${found})
    return()
  endif()
  if(PLEXOR_REQUIRE_SUITES)
    message(FATAL_ERROR "${package} is missing; ${what} need it. scripts/setup.sh installs "
      "it; -DPLEXOR_REQUIRE_SUITES=OFF builds without it and leaves them out.")
  endif()
  message(WARNING "${package} is missing: ${what} are left out (PLEXOR_REQUIRE_SUITES=OFF).")
endfunction()

# The D-Bus wrapper library, tarvik-app and every test of several processes.
pkg_check_modules(SYSTEMD QUIET IMPORTED_TARGET libsystemd)
plexor_require_suite(SYSTEMD_FOUND libsystemd-dev
  "the D-Bus wrapper, tarvik-app and the bus tests")

if(PLEXOR_BUILD_TESTS)
  find_program(PLEXOR_DBUS_DAEMON dbus-daemon)
  find_program(PLEXOR_DBUS_RUN_SESSION dbus-run-session)
  set(PLEXOR_HAVE_DBUS FALSE)
  if(PLEXOR_DBUS_DAEMON AND PLEXOR_DBUS_RUN_SESSION)
    set(PLEXOR_HAVE_DBUS TRUE)
  endif()
  plexor_require_suite(PLEXOR_HAVE_DBUS dbus-daemon
    "the bus tests (a private bus each) and the install tests")

  # The tests run Debian's own python3, as the example client's users would.
  set(PLEXOR_HAVE_PYTHON_GI FALSE)
  if(EXISTS /usr/bin/python3)
    execute_process(COMMAND /usr/bin/python3 -c "import gi; from gi.repository import Gio"
      RESULT_VARIABLE python_gi_result OUTPUT_QUIET ERROR_QUIET)
    if(python_gi_result EQUAL 0)
      set(PLEXOR_HAVE_PYTHON_GI TRUE)
    endif()
  endif()
  plexor_require_suite(PLEXOR_HAVE_PYTHON_GI "python3, python3-gi"
    "the Python bus client's test and the README walkthroughs")

  # The format check runs clang-format over the files git tracks.
  find_program(PLEXOR_CLANG_FORMAT clang-format)
  plexor_require_suite(PLEXOR_CLANG_FORMAT clang-format "the format check")
  find_program(PLEXOR_GIT git)
  plexor_require_suite(PLEXOR_GIT git "the format check")

  find_program(PLEXOR_LINTIAN lintian)
  find_program(PLEXOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(PLEXOR_FILE file)
  set(PLEXOR_HAVE_PACKAGING FALSE)
  if(PLEXOR_LINTIAN AND PLEXOR_DPKG_SHLIBDEPS AND PLEXOR_FILE)
    set(PLEXOR_HAVE_PACKAGING TRUE)
  endif()
  plexor_require_suite(PLEXOR_HAVE_PACKAGING "lintian, dpkg-dev, file"
    "the Debian package test")

  find_program(PLEXOR_MAN man)
  plexor_require_suite(PLEXOR_MAN "man-db, groff-base" "the manual page checks")
endif()
