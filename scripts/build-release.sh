#!/usr/bin/env bash
# The release build that scripts/run.sh runs and the Debian package is made
# from, in build/release (or DIR), with the compiler's default linker and
# warnings as errors; what is up to date is not built again.
#
#   scripts/build-release.sh [DIR [NINJA ARGUMENTS...]]
set -euo pipefail
cd "$(dirname "$0")/.."
release=${1:-build/release}
shift || true
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYLO_TESTS=OFF
cmake --build "$release" -j "$(nproc)" "$@"
