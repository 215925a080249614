#!/usr/bin/env bash
# The install part of scripts/run.sh, without starting anything: installs
# the packages building and running need, builds the release binary
# (build/release), installs the default configuration when none exists (an
# existing one is never overwritten) and the API metadata files, and creates
# the directories the configuration names.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build-release.sh
config=/etc/morvex-pylo/config.json
if [ ! -e "$config" ]; then
  install -d -m 0755 /etc/morvex-pylo
  install -m 0644 config/config.json "$config"
fi
# The capture and log directories of the configuration in use.
python3 - "$config" <<'PY' | while IFS= read -r dir; do install -d -m 0750 "$dir"; done
import json, sys
try:
    config = json.load(open(sys.argv[1]))
except Exception:
    sys.exit(0)  # pylo itself reports a broken configuration
if not isinstance(config, dict):
    sys.exit(0)
for section in ("spanCapture", "fileLog"):
    value = config.get(section)
    directory = value.get("directory") if isinstance(value, dict) else None
    if isinstance(directory, str) and directory:
        print(directory)
PY
# The API's own metadata files, built from its schemas; a file a package or
# an administrator put there is never overwritten.
bash scripts/install-metadata.sh build/release/metadata /usr/lib/morvex-pylo/metadata
