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

stage install-deps bash scripts/install-deps.sh --tests
stage check-format bash scripts/check-format.sh

stage configure env CC=clang CXX=clang++ cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPYLO_SANITIZE=ON -DPYLO_TESTS=ON -DPYLO_LINKER=lld
stage check-links python3 scripts/check-link-cycles.py build/test

# The release build of the README's test and the ThreadSanitizer build go on
# beside the sanitizer build and its tests, at the lowest priority: on a
# machine of few cores they take the processor time that the foreground
# leaves idle (links one after another, end-to-end tests waiting on their
# daemons) and hardly slow it down. Their output goes to a file, shown when
# they fail.
background_log=build/background.log
set -m # a process group of its own, so that a failure stops all of it
(
  set -e
  stage build-release nice -n 19 bash scripts/build-release.sh
  stage configure-tsan cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPYLO_TSAN=ON -DPYLO_TESTS=ON -DPYLO_LINKER=lld
  stage build-tsan nice -n 19 cmake --build build/tsan -j "$jobs" --target pylo_threaded_tests
) >"$background_log" 2>&1 &
background=$!
set +m
trap 'kill -- -$background 2>/dev/null || true' EXIT
background_done() {
  local status=0
  wait "$background" || status=$?
  trap - EXIT
  if [ "$status" -ne 0 ]; then
    tail -n 100 "$background_log"
    echo "test.sh: the release or ThreadSanitizer build failed (status $status; all of it in $background_log)" >&2
    exit "$status"
  fi
  grep '^stage ' "$background_log"
}

stage build-asan cmake --build build/test -j "$jobs"
# After the build: it reads the generated headers too.
stage check-includes python3 scripts/check-includes.py build/test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage tests-asan ctest --test-dir build/test -j "$jobs" -LE readme --output-on-failure --timeout 300

stage wait-background background_done
# The README's first command, as a user runs it (its release build is there
# already).
stage test-readme ctest --test-dir build/test -L readme --output-on-failure

export TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp"
stage tests-tsan ctest --test-dir build/tsan -j "$jobs" -L threads --output-on-failure --timeout 300
