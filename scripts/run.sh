#!/usr/bin/env bash
# Installs what is missing, builds a release binary, installs the default
# configuration when none exists (an existing one is never overwritten) and
# the API metadata files, creates the directories the configuration names
# (all of that is scripts/install-local.sh), and runs the service in the
# foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-local.sh
config=/etc/morvex-pylo/config.json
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
