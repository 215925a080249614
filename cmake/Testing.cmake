# A GoogleTest executable of the project with its warnings.
function(_pylo_gtest_executable name sources libs)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PYLO_INCLUDE_ROOT})
  pylo_warnings(${name})
endfunction()

# Unit tests and fuzz-corpus replays carry the label "unit", and the target
# pylo_unit_tests builds them all: scripts/test.sh builds and runs that much
# once more with clang's sanitizers, which report what GCC's do not.
function(pylo_unit_target name)
  if(NOT TARGET pylo_unit_tests)
    add_custom_target(pylo_unit_tests)
  endif()
  add_dependencies(pylo_unit_tests ${name})
endfunction()

# pylo_add_test(NAME [THREADS] SOURCES... LIBS libs...)
# One GoogleTest executable; every test case becomes a CTest test.
# THREADS: the code under test runs on more than one thread, so its cases are
# worth running under ThreadSanitizer: they get the label "threads", and the
# target pylo_threaded_tests builds every such executable (scripts/test.sh
# builds and runs only those in its ThreadSanitizer tree).
function(pylo_add_test name)
  cmake_parse_arguments(T "THREADS" "" "SOURCES;LIBS" ${ARGN})
  _pylo_gtest_executable(${name} "${T_SOURCES}" "${T_LIBS}")
  if(T_THREADS)
    pylo_threaded_test(${name})
  else()
    pylo_unit_target(${name})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS unit)
  endif()
endfunction()

# Registers the cases of a GoogleTest executable whose code under test runs
# on more than one thread (see pylo_add_test's THREADS).
function(pylo_threaded_test name)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "threads;unit")
  if(NOT TARGET pylo_threaded_tests)
    add_custom_target(pylo_threaded_tests)
  endif()
  add_dependencies(pylo_threaded_tests ${name})
  pylo_unit_target(${name})
endfunction()

# pylo_add_e2e_test(NAME SOURCES... LIBS libs...)
# A GoogleTest executable that drives the real pylo binary through the
# harness of tests/e2e (Harness.h). CTest runs every case through
# tests/e2e/netns-run.sh: its own network and mount namespaces, loopback up.
# PROPERTIES: more CTest properties of every case (e.g. FIXTURES_REQUIRED).
function(pylo_add_e2e_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  _pylo_gtest_executable(${name} "${T_SOURCES}" "pylo_e2e;${T_LIBS}")
  add_dependencies(${name} pylo)
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/e2e/netns-run.sh)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS e2e ${T_PROPERTIES})
endfunction()
