# halvets_test(NAME LABEL <unit|integration|gui> [THREADS] SOURCES ... LIBS ... [TIMEOUT s])
# One GoogleTest executable, registered with ctest under its label. THREADS
# adds the label "threads": the thread-sanitizer build runs those tests.
function(halvets_test name)
  if(NOT HALVETS_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "THREADS" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  # A safety net against a hung test, never a verdict on speed: long enough
  # for the sanitizer trees on a busy two-core machine.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  halvets_check_blocking(${name})
  target_compile_definitions(${name} PRIVATE HALVETS_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  # Any test may include the shared fixtures as "tests/fixtures/…".
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  if(T_THREADS)
    set(T_LABEL "${T_LABEL};threads")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
  halvets_check_blocking_in_tests(${name})
  halvets_keeper_beside(${name})
endfunction()

# halvets_keeper_beside(<executable>): the keeper helper in resources/bin
# beside the executable, where a program looks for it as it does installed
# (platform/keeper_client.cpp), for a program of the build tree that starts
# child processes. One link for each folder of executables.
function(halvets_keeper_beside target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    set(dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_dependencies(${target} halvets-keeper)
  # The application's folder holds the helper itself.
  if(TARGET halvets-keeper)
    get_target_property(keeper_dir halvets-keeper RUNTIME_OUTPUT_DIRECTORY)
    if(keeper_dir STREQUAL "${dir}/resources/bin")
      return()
    endif()
  endif()
  string(MD5 dir_hash "${dir}")
  string(SUBSTRING "${dir_hash}" 0 12 dir_hash)
  set(link_target halvets_keeper_link_${dir_hash})
  if(NOT TARGET ${link_target})
    set(link ${dir}/resources/bin/halvets-keeper)
    add_custom_command(OUTPUT ${link}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/resources/bin
      COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:halvets-keeper> ${link}
      DEPENDS halvets-keeper
      VERBATIM)
    add_custom_target(${link_target} DEPENDS ${link})
  endif()
  add_dependencies(${target} ${link_target})
endfunction()

# halvets_check_blocking(<executable>): a blocking call on the shell's main
# thread aborts it (util/blocking.h).
function(halvets_check_blocking target)
  target_link_libraries(${target} PRIVATE halvets_blocking_check_abort)
endfunction()

# halvets_check_blocking_in_tests(<test> ...): the programs these tests start
# (the application, the test driver) abort on a blocking call on their main
# thread too. Tests of the calling directory only.
function(halvets_check_blocking_in_tests)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT HALVETS_BLOCKING_CHECK=abort)
endfunction()

# halvets_uses_fake(<test>): the test runs tests/fixtures' fake-halvets,
# whose path it gets as HALVETS_FAKE_HALVETS, and its stock scenarios
# folder as HALVETS_FAKE_SCENARIOS.
function(halvets_uses_fake name)
  if(NOT TARGET ${name})
    return()
  endif()
  target_compile_definitions(${name} PRIVATE HALVETS_FAKE_HALVETS="$<TARGET_FILE:fake-halvets>"
    HALVETS_FAKE_SCENARIOS="${PROJECT_SOURCE_DIR}/tests/fixtures/scenarios")
  add_dependencies(${name} fake-halvets)
endfunction()
