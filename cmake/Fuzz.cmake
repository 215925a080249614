# pylo_add_fuzzer(NAME SOURCE CORPUS [FUZZ_SECONDS S] LIBS...)
# With PYLO_FUZZ (clang) a libFuzzer binary is built. Otherwise the same entry
# point is linked with a small replay driver and the corpus is run as a test,
# so every normal test run (with its sanitizers) replays the saved inputs.
# FUZZ_SECONDS: in clang's sanitizer build (the test command's) a libFuzzer
# binary is built too, and a test (NAME_run, labels "unit" and "fuzz") runs
# it for S seconds on a copy of the corpus, so that every run tries new
# inputs as well; any crash or sanitizer report fails it, the input kept
# beside the binary. The libraries it tests should be built for coverage
# (pylo_fuzz_coverage), else it mutates blind.
function(pylo_add_fuzzer name source corpus)
  cmake_parse_arguments(PARSE_ARGV 3 F "" "FUZZ_SECONDS" "")
  set(libs ${F_UNPARSED_ARGUMENTS})
  if(PYLO_FUZZ)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${libs})
  elseif(PYLO_TESTS)
    add_executable(${name}_replay ${source} ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
    target_link_libraries(${name}_replay PRIVATE ${libs})
    pylo_warnings(${name}_replay)
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${corpus})
    set_tests_properties(${name}_corpus PROPERTIES LABELS unit)
    pylo_unit_target(${name}_replay)
    if(F_FUZZ_SECONDS AND _PYLO_FUZZ_IN_TESTS)
      add_executable(${name} ${source})
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${name} PRIVATE ${libs})
      pylo_warnings(${name})
      add_test(NAME ${name}_run
        COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run-fuzzer.sh $<TARGET_FILE:${name}> ${corpus}
                ${F_FUZZ_SECONDS} ${CMAKE_CURRENT_BINARY_DIR}/${name}-)
      # Room for the start, the corpus's first reading and a slow machine.
      math(EXPR timeout "${F_FUZZ_SECONDS} * 3 + 60")
      set_tests_properties(${name}_run PROPERTIES LABELS "unit;fuzz" TIMEOUT ${timeout})
      pylo_unit_target(${name})
    endif()
  endif()
endfunction()

# Clang's sanitizer build of the tests also fuzzes for a few seconds; GCC has
# no libFuzzer, and the ThreadSanitizer build does not take it.
if(PYLO_TESTS AND PYLO_SANITIZE AND NOT PYLO_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_PYLO_FUZZ_IN_TESTS ON)
endif()

# pylo_fuzz_coverage(TARGET)
# In a build that fuzzes, the library's code is built with libFuzzer's
# coverage (its edges, and the operands of its comparisons), which guides
# the fuzzer into it. Test binaries that link it only count the edges.
function(pylo_fuzz_coverage target)
  if(_PYLO_FUZZ_IN_TESTS)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
