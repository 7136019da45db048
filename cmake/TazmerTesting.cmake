# tazmer_add_gtest(NAME SOURCES a.cpp b.cpp LIBS lib... [LABELS l...] [TIMEOUT s] [ENV K=V...]
#                  [OPTIMIZED])
# One test program per behaviour area, run by ctest as one test.
# Labels: "concurrent" marks tests that the ThreadSanitizer run executes; "nosan" keeps
# a test out of the sanitizer runs (for instance when an uninstrumented runtime such as
# PoCL's JIT would only produce noise there).

# The shutdown grace of the programs tests start, in place of the real 5 s
# (TAZMER_TEST_GRACE_MS); the tests of the grace itself remove it for their miners.
set(TAZMER_TEST_GRACE_MS 1000)

function(tazmer_add_gtest name)
  cmake_parse_arguments(T "OPTIMIZED" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  tazmer_warnings(${name})
  # A test's own sources only drive and check: the hashing they check runs in the
  # libraries, built as the build type says. Unoptimised, these template-heavy sources
  # compile in about half the time, in every build (sanitized ones most). OPTIMIZED keeps
  # the build type's level for a test that compiles hot code into itself (a kernel).
  if(NOT T_OPTIMIZED)
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-O0>)
  endif()
  if(TAZMER_WERROR)
    # libstdc++ 12's <regex>, inlined into the tests that match log lines, trips a false
    # -Wmaybe-uninitialized (GCC bug 105562); it stays a warning there.
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=maybe-uninitialized>)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "POCL_CACHE_DIR=${CMAKE_BINARY_DIR}/pocl-cache;TAZMER_BUILD_DIR=${CMAKE_BINARY_DIR};TAZMER_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAZMER_TEST_GRACE_MS=${TAZMER_TEST_GRACE_MS};${T_ENV}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  tazmer_test_needs("${T_LABELS}" ${name})
endfunction()

# tazmer_test_needs(LABELS target...): what a test with these labels needs built, added to
# the sets the sanitizer runs build instead of the whole tree: tests_sanitized (every test
# not labelled nosan) and tests_concurrent (labelled concurrent, not nosan). A test
# program's add_dependencies on the programs it launches carry over; a test that runs a
# script names the programs it passes to it here.
function(tazmer_test_needs labels)
  if(NOT TARGET tests_sanitized OR "nosan" IN_LIST labels)
    return()
  endif()
  add_dependencies(tests_sanitized ${ARGN})
  if("concurrent" IN_LIST labels)
    add_dependencies(tests_concurrent ${ARGN})
  endif()
endfunction()
