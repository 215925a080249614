# pylo_add_fuzzer(NAME SOURCE CORPUS LIBS...)
# With PYLO_FUZZ (clang) a libFuzzer binary is built. Otherwise the same entry
# point is linked with a small replay driver and the corpus is run as a test,
# so every normal test run (with its sanitizers) replays the saved inputs.
function(pylo_add_fuzzer name source corpus)
  set(libs ${ARGN})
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
  endif()
endfunction()
