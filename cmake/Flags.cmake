# Release builds at -O2, as Debian builds its packages, not CMake's -O3:
# -O3's extra inlining and vectorising took a fifth to a third more of the
# compiler's time on template-heavy sources where nothing is hot (the
# authentication's batch 31 % more, the metrics export's 20 %). A normal
# variable over the cache entry, so that a tree configured before holds it.
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")

# pylo_hot_path(TARGET): a library on the daemon's measured hot paths keeps
# -O3 in release builds (the last -O wins): at -O2 the forwarder's
# translation took 6-13 % more per span and the span processor 4 % more
# (bench/forward_translate_bench, bench/decode_bench; bench/NOTES.md, "The
# run command's first build").
function(pylo_hot_path target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O3>)
endfunction()

# Warnings are errors for the project's own targets only; generated code and
# third-party headers (included as SYSTEM) are left alone.
# GCC 12 at -O2/-O3 reports -Wrestrict and -Wstringop-overflow inside inlined
# std::string and std::variant code that is correct (known false positives);
# they stay warnings there instead of failing the release build.
# In a unity build GCC takes every source but the batch's own file for a
# header, and warns (-Wsubobject-linkage) when a class of a named namespace
# derives from one in a source's anonymous namespace; within one batch that
# is sound.
# Clang also checks the locking the code declares (GUARDED_BY, REQUIRES: see
# sorn/core/common/detail/ThreadSafety.h); the sanitizer build of the test command is
# clang's, so every run of it holds that wall.
set(PYLO_WARNING_FLAGS -Wall -Wextra -Wpedantic -Werror -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND PYLO_WARNING_FLAGS -Wthread-safety)
endif()
function(pylo_warnings target)
  target_compile_options(${target} PRIVATE ${PYLO_WARNING_FLAGS}
    $<$<CXX_COMPILER_ID:GNU>:-Wno-error=restrict -Wno-error=stringop-overflow>
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:${PYLO_UNITY_BUILD}>>:-Wno-subobject-linkage>)
endfunction()

# The test command's sanitizer builds link about a hundred test programs;
# lld links them in a third of the time of the default linker.
set(PYLO_LINKER "" CACHE STRING "Linker passed as -fuse-ld= (e.g. lld); empty: the compiler's default")
if(PYLO_LINKER)
  add_link_options(-fuse-ld=${PYLO_LINKER})
endif()

if(PYLO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PYLO_TSAN)
  # boost.asio's fences make GCC warn that TSan does not model them.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer
    $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()
if(PYLO_FUZZ)
  # Coverage for the libraries under test, not only the entry points.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
