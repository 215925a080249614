# pylo_add_test(NAME SOURCES... LIBS libs...)
# One GoogleTest executable; every test case becomes a CTest test.
function(pylo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PYLO_INCLUDE_ROOT})
  pylo_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# pylo_add_e2e_test(NAME SOURCES... LIBS libs...)
# A GoogleTest executable that drives the real pylo binary through the
# harness of tests/e2e (Harness.h). CTest runs every case through
# tests/e2e/netns-run.sh: its own network and mount namespaces, loopback up.
function(pylo_add_e2e_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE pylo_e2e ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PYLO_INCLUDE_ROOT})
  pylo_warnings(${name})
  add_dependencies(${name} pylo)
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/e2e/netns-run.sh)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS e2e)
endfunction()
