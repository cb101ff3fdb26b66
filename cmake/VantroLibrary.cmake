# vantro_add_library(NAME [PUBLIC_DEPS targets...] [DEPS targets...] [TEST_DEPS targets...]
#                    [SOURCE_DIR dir] [EXTRA_SOURCE_DIRS dirs...] [INCLUDE_DIR dir] [EXCLUDE_REGEX regex]
#                    [NO_TESTS])
#
# Builds NAME as a static library from src/**/*.cpp (and .c) of the calling folder (or SOURCE_DIR),
# with include/ (or INCLUDE_DIR) public and the source folder private. DEPS are private: a library
# whose public headers include another's names it under PUBLIC_DEPS, so a header of a layer that
# was not declared fails to compile. Tests: every tests/*.cpp of the folder goes into one executable
# NAME-tests, registered with CTest under the label NAME. Tests see VANTRO_SOURCE_DIR,
# VANTRO_FIXTURES_DIR and VANTRO_TEST_ORT_DIR as string macros.
#
# A folder holding several layers calls this once per layer, each with its own SOURCE_DIR and
# INCLUDE_DIR; EXCLUDE_REGEX leaves out the sources another target of the folder builds;
# EXTRA_SOURCE_DIRS adds further source folders of the same layer (their sources join the
# library; the folder above each becomes a private include root). The lower layers pass NO_TESTS and the top one takes the folder's tests (a lower
# layer the tests use directly is then one of its PUBLIC_DEPS or TEST_DEPS).
function(vantro_add_library name)
  cmake_parse_arguments(ARG "NO_TESTS" "SOURCE_DIR;INCLUDE_DIR;EXCLUDE_REGEX" "PUBLIC_DEPS;DEPS;TEST_DEPS;EXTRA_SOURCE_DIRS" ${ARGN})
  if(NOT ARG_SOURCE_DIR)
    set(ARG_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  if(NOT ARG_INCLUDE_DIR)
    set(ARG_INCLUDE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_SOURCE_DIR}/*.cpp ${ARG_SOURCE_DIR}/*.c)
  set(extra_roots)
  foreach(dir IN LISTS ARG_EXTRA_SOURCE_DIRS)
    file(GLOB_RECURSE more CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND srcs ${more})
    get_filename_component(root ${dir} DIRECTORY)
    list(APPEND extra_roots ${root})
  endforeach()
  list(REMOVE_DUPLICATES extra_roots)
  if(ARG_EXCLUDE_REGEX)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE_REGEX}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${ARG_INCLUDE_DIR}>
    PRIVATE ${ARG_SOURCE_DIR} ${extra_roots})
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
