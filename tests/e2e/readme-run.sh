#!/usr/bin/env bash
# The README's first command, run as a new user would: `scripts/run.sh` from
# the checkout, as root. It must install, build and start a daemon that
# answers an API call, loads the API metadata files it installed, captures a
# datagram, logs to the configured file and stops with status 0 on SIGINT.
#
# It runs in its own network and mount namespaces (tests/e2e/netns-run.sh),
# with empty tmpfs folders over the configuration, metadata, capture and log
# directories, so the host's files stay as they are; a missing directory is
# made inside an overlay of its nearest existing parent, private to the
# namespace. The release build lands in build/release of the checkout, as
# the README says.
#
# PYLO_README_TIMEOUT: seconds allowed until the daemon is up (default 2400;
# that includes the release build on a fresh checkout).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

. "$top/tests/e2e/own-namespaces.sh" "$@"

config_dir=/etc/morvex-pylo
metadata_dir=/usr/lib/morvex-pylo/metadata
capture_dir=/var/lib/morvex-pylo/capture # the default configuration's
log_dir=/var/log/morvex-pylo             # the default configuration's
running="Pylo Service is running in non-FIPS mode."
started=$SECONDS

fail() {
  echo "FAIL: $*" >&2
  if [ -s "${out:-}" ]; then
    echo "--- scripts/run.sh said (last 40 lines):" >&2
    tail -n 40 "$out" >&2
  fi
  if [ -e "$log_dir/pylo.log" ]; then
    echo "--- $log_dir/pylo.log (last 40 lines):" >&2
    tail -n 40 "$log_dir/pylo.log" >&2
  fi
  exit 1
}

for dir in "$config_dir" "$metadata_dir" "$capture_dir" "$log_dir"; do
  fresh_dir "$dir"
done

# Exactly the README's command, from the checkout.
out="$scratch/run.out"
cd "$top"
scripts/run.sh >"$out" 2>&1 &
pid=$! # run.sh ends in exec, so this becomes the daemon

deadline=$((SECONDS + ${PYLO_README_TIMEOUT:-2400}))
until grep -qF "$running" "$log_dir/pylo.log" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || { wait "$pid" && status=0 || status=$?; fail "scripts/run.sh ended with status $status before the daemon was up"; }
  [ "$SECONDS" -lt "$deadline" ] || fail "the daemon was not up within ${PYLO_README_TIMEOUT:-2400} s"
  sleep 0.2
done
up=$((SECONDS - started))

grep -qxF "pylo: log lines go to $log_dir/pylo.log." "$out" || fail "run.sh did not say where the log lines go"
cmp -s config/config.json "$config_dir/config.json" || fail "the default configuration was not installed at $config_dir/config.json"
for name in pylo_api_metadata.json pylo_stats_api_metadata.json; do
  cmp -s "build/release/metadata/$name" "$metadata_dir/$name" || fail "$metadata_dir/$name was not installed"
done
[ -L "$log_dir/pylo.log" ] || fail "$log_dir/pylo.log is not the link to the current log file"

# One API call: introspection needs no token. The listener may come a moment
# after the start line.
call='{"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":"com.morvex.sorn.std.introspection.provider","operationId":"get","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}}'
answer=
for _ in $(seq 1 100); do
  if answer=$(curl -sS --max-time 5 -H 'Content-Type: application/json' --data "$call" http://127.0.0.1:6832/api 2>/dev/null); then
    break
  fi
  kill -0 "$pid" 2>/dev/null || fail "the daemon ended before it answered"
  sleep 0.2
done
python3 - "$answer" <<'PY' || fail "the introspection call was not answered with a result: $answer"
import json, sys
answer = json.loads(sys.argv[1])
assert answer.get("jsonrpc") == "2.0" and answer.get("id") == "1" and "result" in answer, answer
PY
# The API thread loads the metadata files before it listens, so once it
# answered their lines are written (the start line may come before them).
for kind in CLI Model Authn; do
  for source in pylo pylo_stats; do
    grep -qF "Loading $kind metadata $source from $metadata_dir/" "$log_dir/pylo.log" || fail "no line on loading the $kind metadata $source"
  done
done
! grep -qF "Error loading" "$log_dir/pylo.log" || fail "a metadata file did not load: $(grep -F "Error loading" "$log_dir/pylo.log")"

# One datagram, an "emitBatch" call as an agent sends it; it must reach a
# capture file (the writer flushes within seconds).
datagram="$top/fuzz/corpus/datagram/emit-batch-full"
python3 - "$datagram" <<'PY'
import socket, sys
with open(sys.argv[1], "rb") as f:
    payload = f.read()
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(payload, ("127.0.0.1", 6831))
PY
captured() {
  python3 - "$datagram" "$capture_dir" <<'PY'
import gzip, os, sys
payload = open(sys.argv[1], "rb").read()
for name in os.listdir(sys.argv[2]):
    path = os.path.join(sys.argv[2], name)
    data = gzip.open(path).read() if name.endswith(".gz") else open(path, "rb").read()
    if payload in data:
        sys.exit(0)
sys.exit(1)
PY
}
deadline=$((SECONDS + 60))
until captured; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the datagram did not reach a capture file in $capture_dir"
  sleep 0.2
done

kill -INT "$pid"
deadline=$((SECONDS + 60))
while kill -0 "$pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the daemon did not stop within 60 s of SIGINT"
  sleep 0.1
done
wait "$pid" && status=0 || status=$?
[ "$status" -eq 0 ] || fail "the daemon ended with status $status after SIGINT"
grep -qF "Received a shutdown request." "$log_dir/pylo.log" || fail "the log file does not show the shutdown request"
ls "$capture_dir"/*.scap >/dev/null 2>&1 || fail "no capture file in $capture_dir"
captured || fail "the capture file lost the datagram at the stop"

echo "README run command: up after ${up} s (install and build included), all checks passed in $((SECONDS - started)) s"
