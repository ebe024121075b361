# Common settings of the project's own targets: the language level, warnings as errors.
function(tavelo_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_23)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  # -pthread everywhere: it defines _REENTRANT, which the shared precompiled header must match.
  target_compile_options(${target} PRIVATE -pthread -Wall -Wextra -Wpedantic -Werror
                                           -Wno-missing-field-initializers)
  # In a unity build the sources are included into one file, so GCC takes a source's types for a
  # header's and warns about their members of the source's own anonymous namespace.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE
                           $<$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>:-Wno-subobject-linkage>)
  endif()
  # GCC 12 reports out-of-bounds copies and overflows inside libstdc++'s own std::string once it is
  # inlined at -O2 (GCC bug 105651), more often beside a precompiled header: not our code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
  endif()
endfunction()

# The headers that most translation units parse (Asio with its coroutines, nlohmann/json, fmt, the
# standard library; GoogleTest for the tests), compiled once per build tree and reused by every
# target of ours: the parse of Asio alone is a good part of a unit's compile time.
set(TAVELO_PCH_HEADERS
  <algorithm> <chrono> <expected> <functional> <map> <memory> <mutex> <optional> <span> <string>
  <string_view> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>

  <fmt/format.h> <nlohmann/json.hpp>)
function(tavelo_precompiled name)
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
  tavelo_target_defaults(${name})
  target_link_libraries(${name} PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt ${ARGN})
  target_precompile_headers(${name} PRIVATE ${TAVELO_PCH_HEADERS})
endfunction()

# A static library of the project's own, its headers included from apps/desktop ("net/http.hpp").
#   tavelo_library(name sources...)
function(tavelo_library name)
  add_library(${name} STATIC ${ARGN})
  tavelo_target_defaults(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/apps/desktop)
  target_precompile_headers(${name} REUSE_FROM tavelo_pch)
endfunction()

# Adds every direct subdirectory of `dir` that has a CMakeLists.txt, in name order, so modules
# and test folders join the build without editing a shared list.
function(tavelo_add_subdirectories dir)
  file(GLOB children RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# A GoogleTest executable with the project's defaults, registered with CTest under a label.
#   tavelo_test(NAME name LABEL unit|integration|system SOURCES ... LIBS ... [RESOURCE_LOCK lock]
#               [DESKTOP])
# Unit and integration tests of the core are built only where TAVELO_CORE_TESTS is on (the
# sanitizer tree); those marked DESKTOP need the desktop stack and are built in the default tree.
# A test that shares something with tests of other executables (the session's sound server)
# names it as a resource lock, so CTest never runs them at the same time.
# Each case is a CTest test of its own, run in a process of its own, except where
# TAVELO_WHOLE_TEST_PROGRAMS is on (the sanitizer tree): there a program is one CTest test that
# runs all its cases in one process, as GoogleTest does by itself. A process of a sanitized
# program takes a good part of a second to start, most of the time of its one case.
function(tavelo_test)
  cmake_parse_arguments(T "DESKTOP" "NAME;LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT TAVELO_CORE_TESTS AND NOT T_DESKTOP AND NOT T_LABEL STREQUAL "system")
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # In a unity build (the sanitizer tree) a test's files are compiled as one unit, which saves
  # compiling the same GoogleTest, Asio and fixture code once per file. A file whose anonymous
  # namespace repeats a name of another file of the same test is kept out of it, beside the test:
  #   set_source_files_properties(file.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  tavelo_target_defaults(${T_NAME})
  # The shared header pays for a file compiled alone; in a unity unit the headers are parsed once
  # anyway, and the unit compiles faster without it.
  if(NOT CMAKE_UNITY_BUILD)
    target_precompile_headers(${T_NAME} REUSE_FROM tavelo_test_pch)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(TAVELO_WHOLE_TEST_PROGRAMS)
    # The whole program in one process, its cases one after the other: the time limit is for
    # all of them together.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 5")
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
    if(T_RESOURCE_LOCK)
      set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
    endif()
    return()
  endif()
  set(T_PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    list(APPEND T_PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${T_NAME} PROPERTIES ${T_PROPERTIES} DISCOVERY_TIMEOUT 60)
endfunction()

# Where the Python tests find their shared helpers and the stand-ins they start.
set(TAVELO_TEST_PYTHONPATH
    "${PROJECT_SOURCE_DIR}/tests/support/python:${PROJECT_SOURCE_DIR}/tests/fakes/journey:${PROJECT_SOURCE_DIR}/tests/fakes/speech")

# A system test written in Python that starts the real program (build target `tavelo`). Every
# start grabs the global shortcuts on the session's display, so these tests run one at a time.
#   tavelo_program_test(NAME name SCRIPT file.py [ENV VAR=value ...])
function(tavelo_program_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT" "ENV" ${ARGN})
  find_program(TAVELO_PYTHON3 python3 REQUIRED)
  add_test(NAME ${T_NAME}
           COMMAND ${TAVELO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/${T_SCRIPT}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  list(APPEND T_ENV "TAVELO_BINARY=$<TARGET_FILE:tavelo>" "PYTHONDONTWRITEBYTECODE=1"
                    "PYTHONPATH=${TAVELO_TEST_PYTHONPATH}")
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS system TIMEOUT 300 SKIP_RETURN_CODE 77 RESOURCE_LOCK tavelo_desktop
    ENVIRONMENT "${T_ENV}")
endfunction()
