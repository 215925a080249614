#!/usr/bin/env bash
# Installs what is missing, builds a release binary, installs the default
# configuration when none exists (an existing one is never overwritten) and
# runs the service in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYLO_TESTS=OFF
cmake --build build/release -j "$(nproc)"
if [ ! -e /etc/morvex-pylo/config.json ]; then
  install -d -m 0755 /etc/morvex-pylo
  install -m 0644 config/config.json /etc/morvex-pylo/config.json
fi
install -d -m 0755 /usr/lib/morvex-pylo/metadata
exec build/release/pylo
