# What the tree costs to compile. Most of a translation unit's time goes to
# the same standard, JSON and GoogleTest headers, so with clang every target
# reuses one precompiled header of them (one for the libraries and programs,
# one for the tests); and test code is built without optimisation, which
# halves its compile time and costs the tests nothing measurable, since the
# code under test keeps the tree's optimisation. GCC gains little from a
# precompiled header, so a GCC tree builds without one.
#
# Call halvets_tune_compile_times() once, after every target is defined. A
# target with DISABLE_PRECOMPILE_HEADERS set (generated data, a sanitizer
# of its own) is left as it is.
option(HALVETS_PCH "Precompile the common headers (clang)" ON)
set(HALVETS_TEST_OPTIMIZE "-O0" CACHE STRING "Optimisation flag of test sources")

# lld links the tree's many test programs in a fraction of ld's time.
find_program(HALVETS_LLD ld.lld)
if(HALVETS_LLD AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_link_options(-fuse-ld=lld)
endif()

set(halvets_use_pch OFF)
if(HALVETS_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(halvets_use_pch ON)
  # A precompiled header holds its thread model, and some system libraries'
  # flags ask for -pthread: the whole tree is threaded, so every unit says so.
  add_compile_options(-pthread)
endif()

set(halvets_common_headers
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint>
  <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <future> <map>
  <memory> <mutex> <optional> <set> <span> <sstream> <stdexcept> <string>
  <string_view> <system_error> <thread> <tuple> <type_traits> <unordered_map>
  <utility> <variant> <vector>
  <nlohmann/json.hpp> <tl/expected.hpp>
  ${PROJECT_SOURCE_DIR}/src/util/result.h
  ${PROJECT_SOURCE_DIR}/src/util/json_text.h
  ${PROJECT_SOURCE_DIR}/src/records/json_form.h)

# The targets defined in `dir` and below it.
function(halvets_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    halvets_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Test code: a target that links GoogleTest or says it is
# (HALVETS_TEST_CODE).
function(halvets_is_test_code target out)
  get_target_property(libs ${target} LINK_LIBRARIES)
  get_target_property(marked ${target} HALVETS_TEST_CODE)
  set(${out} OFF PARENT_SCOPE)
  if(marked OR libs MATCHES "GTest::")
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

function(halvets_tune_compile_times)
  halvets_targets_below(${PROJECT_SOURCE_DIR} targets)

  # The headers' owners, each built once with the flags of the targets
  # that reuse it.
  if(halvets_use_pch)
    set(anchor ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
    add_library(halvets_pch_code OBJECT ${anchor})
    target_link_libraries(halvets_pch_code PRIVATE nlohmann_json::nlohmann_json tl::expected)
    target_include_directories(halvets_pch_code PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_precompile_headers(halvets_pch_code PRIVATE ${halvets_common_headers})
    if(HALVETS_BUILD_TESTS)
      add_library(halvets_pch_tests OBJECT ${anchor})
      target_link_libraries(halvets_pch_tests PRIVATE nlohmann_json::nlohmann_json tl::expected
        GTest::gtest GTest::gmock)
      target_include_directories(halvets_pch_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
      target_compile_options(halvets_pch_tests PRIVATE ${HALVETS_TEST_OPTIMIZE})
      target_precompile_headers(halvets_pch_tests PRIVATE ${halvets_common_headers}
        <gtest/gtest.h> <gmock/gmock.h>)
    endif()
  endif()

  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(own ${target} DISABLE_PRECOMPILE_HEADERS)
    if(own)
      continue()
    endif()
    halvets_is_test_code(${target} test_code)
    if(test_code)
      target_compile_options(${target} PRIVATE ${HALVETS_TEST_OPTIMIZE})
      if(halvets_use_pch)
        target_precompile_headers(${target} REUSE_FROM halvets_pch_tests)
      endif()
    elseif(halvets_use_pch)
      target_precompile_headers(${target} REUSE_FROM halvets_pch_code)
    endif()
  endforeach()
endfunction()
