#!/usr/bin/env bash
# The Debian package as an operator meets it: scripts/package.sh makes it
# from the release build that the README test made (build/release; nothing
# is built again when it is up to date), lintian checks it, and it is
# installed with dpkg into a clean root: the host's root under an overlay, in
# mount and network namespaces of this test's own, so the host keeps its
# files and its dpkg database. There the unit is verified and rated by
# systemd-analyze, the unit's own command runs as the unit's user (it must
# tell readiness through $NOTIFY_SOCKET, answer an API call and capture a
# datagram), the installed binary checks its configuration, and remove and
# purge leave what they should.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

. "$top/tests/e2e/own-namespaces.sh" "$@"
started=$SECONDS
fail() {
  echo "FAIL: $*" >&2
  [ -s "${out:-/nonexistent}" ] && { echo "--- pylo said:" >&2; tail -n 40 "$out" >&2; }
  exit 1
}
step() { echo "package test: $* ($((SECONDS - started)) s)"; }

# The package, from the existing release build.
cd "$top"
# PYLO_PACKAGE_BUILD: another build folder to package (a quicker check by hand).
release=${PYLO_PACKAGE_BUILD:-build/release}
[ -x "$release/pylo" ] || fail "no $release/pylo: the README test (label readme) makes it"
deb=$(PYLO_PACKAGE_SKIP_BUILD=1 PYLO_PACKAGE_BUILD="$release" bash scripts/package.sh) ||
  fail "scripts/package.sh failed"
[[ "$deb" =~ ^build/package/pylo_[0-9.]+-1_[a-z0-9]+\.deb$ ]] || fail "unexpected package name $deb"
step "built $deb"

# lintian: no error (warnings and information are printed, not fatal).
lint=$(lintian --no-cfg --fail-on error "$deb" 2>&1) || fail "lintian found errors:
$lint"
[ -n "$lint" ] && echo "$lint"
step "lintian passed"

# The clean root: the host's / as the lower layer of an overlay.
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
root=$scratch/root
for dir in proc sys dev; do mount --rbind "/$dir" "$root/$dir"; done
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
# Whatever a run of scripts/run.sh left on the host is not there.
rm -rf "$root/etc/morvex-pylo" "$root/usr/lib/morvex-pylo" "$root/var/lib/morvex-pylo" \
  "$root/var/log/morvex-pylo"
in_root() { chroot "$root" "$@"; }
cp "$deb" "$root/tmp/pylo.deb"

t0=$SECONDS
in_root dpkg -i /tmp/pylo.deb >"$scratch/dpkg.out" 2>&1 || { cat "$scratch/dpkg.out" >&2; fail "dpkg -i failed"; }
step "installed in $((SECONDS - t0)) s"

for path in /usr/sbin/pylo /etc/morvex-pylo/config.json /lib/systemd/system/pylo.service \
  /usr/lib/morvex-pylo/metadata/pylo_api_metadata.json \
  /usr/lib/morvex-pylo/metadata/pylo_stats_api_metadata.json /usr/share/doc/pylo/README.md; do
  [ -e "$root$path" ] || fail "$path is not installed"
done
if [ -x "$release/pylo-cli" ]; then
  [ -x "$root/usr/bin/pylo-cli" ] || fail "/usr/bin/pylo-cli is not installed"
fi
in_root dpkg-query -W -f='${Conffiles}\n' pylo | grep -q '/etc/morvex-pylo/config.json' ||
  fail "the configuration is not a conffile"
for name in pylo pylo-admin; do
  in_root getent group "$name" >/dev/null || fail "no group $name"
done
in_root getent passwd pylo >/dev/null || fail "no user pylo"
[ "$(in_root stat -c %U:%a /var/lib/morvex-pylo)" = pylo:750 ] || fail "/var/lib/morvex-pylo is not pylo's"

# The unit, by systemd's own tools (no systemd runs here: both work offline).
unit=/lib/systemd/system/pylo.service
in_root systemd-analyze verify "$unit" || fail "systemd-analyze verify found faults"
rating=$(in_root systemd-analyze security --offline=yes "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for pylo.service: \([0-9.]*\).*/\1/p')
[ -n "$rating" ] || fail "systemd-analyze security gave no rating"
awk -v r="$rating" 'BEGIN { exit !(r <= 2.5) }' || fail "the unit's exposure is $rating, above 2.5"
step "systemd-analyze verify clean, security exposure $rating"

# The installed binary: version, and a check of the default configuration
# and the installed metadata files.
in_root /usr/sbin/pylo --version | grep -q '^pylo [0-9.]* (build [0-9]*)$' || fail "--version"
in_root runuser -u pylo -- /usr/sbin/pylo --check-config >"$scratch/check.out" 2>&1 ||
  { cat "$scratch/check.out" >&2; fail "--check-config refused the installed configuration"; }

# The unit's command as the unit's user, with its readiness socket. The
# folders are there already (postinst made them, as systemd would).
exec_start=$(sed -n 's/^ExecStart=//p' "$root$unit")
user=$(sed -n 's/^User=//p' "$root$unit")
[ "$user" = pylo ] || fail "the unit runs as '$user', not pylo"
mkdir -m 0777 "$root/run/notify"
out=$scratch/pylo.out
python3 - "$root/run/notify/socket" >"$scratch/notify.out" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
import os
os.chmod(sys.argv[1], 0o777)
print("BOUND", flush=True)
s.settimeout(120)
while True:
    message = s.recv(4096).decode()
    print(message, flush=True)
    if "READY=1" in message:
        break
PY
listener=$!
until grep -q BOUND "$scratch/notify.out" 2>/dev/null; do sleep 0.05; done
# The unit's LimitNICE= (a nice value) as the raw limit systemd would set;
# raising a hard limit needs CAP_SYS_RESOURCE, which a container may lack:
# then the service must go on at its own priority, with a warning.
limit_nice=$(sed -n 's/^LimitNICE=//p' "$root$unit")
[ -n "$limit_nice" ] || fail "the unit sets no LimitNICE"
with_limit=(prlimit --nice=$((20 - limit_nice)))
intake_line="Receiving, capturing, decoding and counting threads run at nice $limit_nice."
if ! "${with_limit[@]}" true 2>/dev/null; then
  with_limit=()
  intake_line="threads run at the process's priority: nice $limit_nice was refused"
  step "no CAP_SYS_RESOURCE here: LimitNICE not applied, the refusal is checked instead"
fi
# shellcheck disable=SC2086 # the unit's command line, split as systemd splits this one
"${with_limit[@]}" chroot --userspec="$(in_root id -u pylo):$(in_root id -g pylo)" --groups= "$root" \
  env NOTIFY_SOCKET=/run/notify/socket $exec_start >"$out" 2>&1 &
pid=$!
# The daemon and the readiness listener end with the test, whatever happens.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
deadline=$((SECONDS + 120))
until grep -q READY=1 "$scratch/notify.out"; do
  kill -0 "$pid" 2>/dev/null || fail "pylo ended before it was ready"
  [ "$SECONDS" -lt "$deadline" ] || fail "no READY=1 within 120 s"
  sleep 0.1
done
wait "$listener"
# pylo.log links to the current file by its absolute path: read it from inside.
log=/var/log/morvex-pylo/pylo.log
# The file log is written by a thread of its own: the line may come a moment later.
deadline=$((SECONDS + 30))
until in_root grep -qF "Listening on: [::]:6832" "$log"; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the API did not listen"
  sleep 0.1
done
# Its user may raise the intake's threads as far as the unit allows, not further.
in_root grep -qF "$intake_line" "$log" ||
  fail "no line \"$intake_line\" as the unit's user"
call='{"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":"com.morvex.sorn.std.introspection.provider","operationId":"get","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}}'
answer=$(curl -sS --max-time 10 -H 'Content-Type: application/json' --data "$call" http://127.0.0.1:6832/api) ||
  fail "the API did not answer"
[ "$(jq -r '.result.output | type' <<<"$answer")" = object ] || fail "no result: $answer"
python3 - "$top/fuzz/corpus/datagram/emit-batch-full" <<'PY'
import socket, sys
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(open(sys.argv[1], "rb").read(), ("127.0.0.1", 6831))
PY
kill -TERM "$pid"
wait "$pid" && status=0 || status=$?
[ "$status" -eq 0 ] || fail "pylo ended with status $status after SIGTERM"
captured=$(python3 - "$top/fuzz/corpus/datagram/emit-batch-full" "$root/var/lib/morvex-pylo/capture" <<'PY'
import gzip, os, sys
payload = open(sys.argv[1], "rb").read()
for name in os.listdir(sys.argv[2]):
    path = os.path.join(sys.argv[2], name)
    data = gzip.open(path).read() if name.endswith(".gz") else open(path, "rb").read()
    if payload in data:
        print(path)
PY
)
[ -n "$captured" ] || fail "the datagram is in no capture file"
[ "$(stat -c %u "$captured")" = "$(in_root id -u pylo)" ] || fail "the capture file is not pylo's"
step "the unit's command ran as pylo: ready, answered, captured"

# Remove keeps the captures, logs and configuration; purge takes them.
in_root dpkg --remove pylo >/dev/null 2>&1 || fail "dpkg --remove failed"
[ ! -e "$root/usr/sbin/pylo" ] || fail "remove left /usr/sbin/pylo"
for path in /var/lib/morvex-pylo/capture /var/log/morvex-pylo/pylo.log /etc/morvex-pylo/config.json; do
  [ -e "$root$path" ] || [ -L "$root$path" ] || fail "remove took $path"
done
in_root dpkg --purge pylo >/dev/null 2>&1 || fail "dpkg --purge failed"
for path in /etc/morvex-pylo /var/lib/morvex-pylo /var/log/morvex-pylo /usr/lib/morvex-pylo \
  /usr/share/doc/pylo /lib/systemd/system/pylo.service /usr/sbin/pylo; do
  [ ! -e "$root$path" ] && [ ! -L "$root$path" ] || fail "purge left $path"
done
status=$(in_root dpkg-query -W -f='${Status}' pylo 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || fail "dpkg still has pylo: $status"

echo "package test: all checks passed in $((SECONDS - started)) s"
