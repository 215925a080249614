#!/usr/bin/env bash
# Installs what is missing, builds with clang's AddressSanitizer and
# UndefinedBehaviorSanitizer (whose checks find what GCC's miss, and which
# compile in about half GCC's time) and runs every test; the README's test
# builds the release binary with the default compiler (GCC), warnings as
# errors; then builds again with ThreadSanitizer and runs there the unit
# tests whose code runs on more than one thread (label "threads"), so data
# races fail the run. The end-to-end tests start the real binary and stay on
# the first build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Each stage's wall and CPU time, so CI's cost can be read off its log.
stage() {
  local TIMEFORMAT="stage $1: %0R s wall, %0U s user, %0S s system"
  shift
  time "$@"
}

stage install-deps bash scripts/install-deps.sh
stage check-format bash scripts/check-format.sh

stage configure env CC=clang CXX=clang++ cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPYLO_SANITIZE=ON -DPYLO_TESTS=ON
stage check-links python3 scripts/check-link-cycles.py build/test
stage build-asan cmake --build build/test -j "$jobs"
# After the build: it reads the generated headers too.
stage check-includes python3 scripts/check-includes.py build/test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage tests-asan ctest --test-dir build/test -j "$jobs" -LE readme --output-on-failure --timeout 300
# The README's first command, as a user runs it (its own release build).
stage test-readme ctest --test-dir build/test -L readme --output-on-failure

stage configure-tsan cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPYLO_TSAN=ON -DPYLO_TESTS=ON
stage build-tsan cmake --build build/tsan -j "$jobs" --target pylo_threaded_tests
export TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp"
stage tests-tsan ctest --test-dir build/tsan -j "$jobs" -L threads --output-on-failure --timeout 300
