#!/usr/bin/env bash
# Installs what is missing, builds a release binary, installs the default
# configuration when none exists (an existing one is never overwritten) and
# the API metadata files, creates the directories the configuration names,
# and runs the service in the foreground.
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
# One line on where pylo's own lines will go, since it may say nothing here.
python3 - "$config" <<'PY'
import json, sys
try:
    config = json.load(open(sys.argv[1]))
except Exception:
    config = {}
if not isinstance(config, dict):
    config = {}
def section(name):
    value = config.get(name)
    return value if isinstance(value, dict) else {}
if section("syslogLog").get("enabled") is True:
    print("pylo: log lines go to the system log (identity pylo, facility daemon).")
elif isinstance(section("fileLog").get("directory"), str) and section("fileLog")["directory"]:
    print("pylo: log lines go to %s/pylo.log." % section("fileLog")["directory"].rstrip("/"))
else:
    print("pylo: log lines go to standard error.")
PY
exec build/release/pylo
