#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then builds again with
# ThreadSanitizer and runs the unit tests there (the end-to-end tests start
# the real binary and stay on the first build), so data races fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-format.sh
jobs=$(nproc)

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPYLO_SANITIZE=ON -DPYLO_TESTS=ON
python3 scripts/check-includes.py build/test
python3 scripts/check-link-cycles.py build/test
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/test -j "$jobs" -LE readme --output-on-failure --timeout 300
# The README's first command, as a user runs it (its own release build).
ctest --test-dir build/test -L readme --output-on-failure

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPYLO_TSAN=ON -DPYLO_TESTS=ON
cmake --build build/tsan -j "$jobs"
export TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp"
ctest --test-dir build/tsan -j "$jobs" -LE e2e --output-on-failure --timeout 300
