# vantro_add_library(NAME [PUBLIC_DEPS targets...] [DEPS targets...] [TEST_DEPS targets...]
#                    [SOURCE_DIR dir] [NO_TESTS])
#
# Builds NAME as a static library from src/**/*.cpp (and .c) of the calling folder (or SOURCE_DIR),
# with include/ public and the source folder private. DEPS are private: a library whose public
# headers include another's names it under PUBLIC_DEPS, so a header of a layer that was not
# declared fails to compile. Tests: every tests/*.cpp of the folder goes into one executable
# NAME-tests, registered with CTest under the label NAME; NO_TESTS leaves them to another library's
# executable. Tests see VANTRO_SOURCE_DIR, VANTRO_FIXTURES_DIR and VANTRO_TEST_ORT_DIR as string
# macros.
#
# One call per folder: a folder with several libraries gives each a subfolder of its own
# (vantro-ort/, vantro-kv/, vantro-engine/, python-module/). Every library has a row in the
# layering table (cmake/VantroLayers.cmake), which each configure checks.
function(vantro_add_library name)
  cmake_parse_arguments(ARG "NO_TESTS" "SOURCE_DIR" "PUBLIC_DEPS;DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_SOURCE_DIR)
    set(ARG_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_SOURCE_DIR}/*.cpp ${ARG_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    PRIVATE ${ARG_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  if(NOT ARG_NO_TESTS)
    vantro_add_tests(${name} ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# vantro_add_tests(LABEL deps...): the tests/*.cpp of the calling folder as LABEL-tests.
function(vantro_add_tests label)
  if(NOT VANTRO_BUILD_TESTS)
    return()
  endif()
  file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT tsrcs)
    return()
  endif()
  add_executable(${label}-tests ${tsrcs})
  target_link_libraries(${label}-tests PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${label}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(${label}-tests PRIVATE
    VANTRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VANTRO_FIXTURES_DIR="${VANTRO_FIXTURES_DIR}"
    VANTRO_TEST_ORT_DIR="${VANTRO_TEST_ORT_DIR}")
  add_dependencies(${label}-tests vantro-fixtures)
  gtest_discover_tests(${label}-tests
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 120)
endfunction()
