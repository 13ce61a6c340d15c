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

# Hardening of optimised builds, as distributions build their packages:
# checked string and memory functions, read-only relocations bound at load.
if(NOT PLEXOR_SANITIZE AND NOT PLEXOR_FUZZ)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro,-z,now)
endif()

# Code that ends up in the plug-in is hidden by default; only the six
# exports carry the default-visibility attribute.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

set_property(GLOBAL PROPERTY PLEXOR_SUBSYSTEMS "")
set_property(GLOBAL PROPERTY PLEXOR_LAYERS "")

# plexor_add_subsystem(NAME [DEPENDS SUBSYSTEM...] [LIBS ...]): a static
# library from every .cpp of the calling folder, linked into libplexor.so.
#
# DEPENDS names the subsystems below this one that it uses. Each must have
# been declared already, so the subsystems form a ladder without a cycle,
# from the exports down to utils. The layer check (cmake/CheckLayers.cmake,
# run by every build) fails when a file of the folder includes a header of a
# subsystem that is not among them or below them.
function(plexor_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(allowed ${folder})
  foreach(dependency ${ARG_DEPENDS})
    get_property(known GLOBAL PROPERTY PLEXOR_LAYER_${dependency} SET)
    if(NOT known)
      message(FATAL_ERROR "${name} depends on ${dependency}, which is not a subsystem declared "
        "before it: subsystems depend only on those below them")
    endif()
    get_property(below GLOBAL PROPERTY PLEXOR_LAYER_${dependency})
    list(APPEND allowed ${below})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY PLEXOR_LAYER_${name} ${allowed})
  list(JOIN allowed "," allowed_text)
  set_property(GLOBAL APPEND PROPERTY PLEXOR_LAYERS "${folder}=${allowed_text}")

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC plexor_options ${ARG_DEPENDS} ${ARG_LIBS})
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
    ENVIRONMENT "PLEXOR_BIN_DIR=${PLEXOR_OUTPUT_DIR}")
endfunction()
