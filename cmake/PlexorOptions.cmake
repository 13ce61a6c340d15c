# Compile options shared by every target of the project, and the helpers
# that declare subsystems and tests.

add_library(plexor_options INTERFACE)
target_compile_options(plexor_options INTERFACE -Wall -Wextra
  $<$<BOOL:${PLEXOR_WERROR}>:-Werror>)
# plexor/version.h: the project's one version, generated into the build tree.
configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/version.h.in
  ${PROJECT_BINARY_DIR}/generated/plexor/version.h @ONLY)
target_include_directories(plexor_options INTERFACE
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)

if(PLEXOR_SANITIZE)
  add_compile_options(-fsanitize=${PLEXOR_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${PLEXOR_SANITIZE})
  if(PLEXOR_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# Code that ends up in the plug-in is hidden by default; only the five
# exports carry the default-visibility attribute.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

set_property(GLOBAL PROPERTY PLEXOR_SUBSYSTEMS "")

# plexor_add_subsystem(NAME [LIBS ...]): a static library from every .cpp of
# the calling folder, linked into libplexor.so.
function(plexor_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    message(STATUS "${name}: no sources yet")
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC plexor_options ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY PLEXOR_SUBSYSTEMS ${name})
endfunction()

# plexor_add_test(NAME SOURCES ... [LIBS ...] [PROPERTIES ...] [PLUGIN]): a
# GoogleTest executable whose cases ctest runs one per process, so the
# plug-in's process-wide state starts fresh in every case. The shared main
# points HOME at a fresh temporary folder for every process (tests/support).
# PLUGIN: the tests load the built plug-in and wrapper, so build them first.
function(plexor_add_test name)
  cmake_parse_arguments(ARG "PLUGIN" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE plexor_options plexor_test_support ${ARG_LIBS})
  if(ARG_PLUGIN)
    add_dependencies(${name} plexor TarvikWrapper)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ${ARG_PROPERTIES}
    ENVIRONMENT "PLEXOR_BIN_DIR=${PLEXOR_OUTPUT_DIR};PLEXOR_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
endfunction()
