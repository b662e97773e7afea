# kel_add_library(<name> SOURCES ... [DEPS ...])
#   One static library per subsystem; the target is named kel_<name> and aliased kel::<name>.
function(kel_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kel_${name} STATIC ${ARG_SOURCES})
  add_library(kel::${name} ALIAS kel_${name})
  target_include_directories(kel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kel_${name} PUBLIC ${ARG_DEPS})
endfunction()

# kel_add_test(<subsystem> SOURCES ... [DEPS ...])
#   One GoogleTest binary per subsystem (<subsystem>_tests), labelled with the subsystem.
function(kel_add_test subsystem)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target ${subsystem}_tests)
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} kel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} PROPERTIES LABELS ${subsystem} DISCOVERY_TIMEOUT 60)
endfunction()

# kel_add_subsystem(<name> [DIRS ...] DEPS ...)
#   A subsystem library from every .cc file in its folder (and the extra DIRS below it).
#   Several people add files to one subsystem at once; listing by glob keeps them out of each
#   other's way.
function(kel_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(d IN LISTS ARG_DIRS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cc)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  if(NOT sources)
    # A subsystem with headers only (or none yet) still gives dependants a target to name.
    add_library(kel_${name} INTERFACE)
    add_library(kel::${name} ALIAS kel_${name})
    target_include_directories(kel_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kel_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  kel_add_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
endfunction()

# kel_add_subsystem_test(<subsystem> DEPS ...)
#   The subsystem's one test binary from every .cc file in its tests folder.
function(kel_add_subsystem_test subsystem)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT sources)
    return()
  endif()
  kel_add_test(${subsystem} SOURCES ${sources} DEPS ${ARG_DEPS})
endfunction()

# The text of the page template `path` with the @NAME@ variables of the caller filled in (the
# trailing newline dropped, so a filled template sits where its marker stood). The configuration
# runs again when the template changes.
function(kel_fill_template out_var path)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} text)
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(CONFIGURE "${text}" text @ONLY)
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Writes `output`: the template `path` filled in with the caller's variables.
function(kel_write_template output path)
  kel_fill_template(text ${path})
  file(CONFIGURE OUTPUT ${output} CONTENT "${text}\n" @ONLY)
endfunction()

# Writes the page `output`: the content template filled in and set as PAGE_CONTENT into the frame
# template, with the caller's variables. Pages that share a head and a root share one frame.
function(kel_compose_page output frame content)
  kel_fill_template(PAGE_CONTENT ${content})
  kel_write_template(${output} ${frame})
endfunction()
