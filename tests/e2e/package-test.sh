#!/usr/bin/env bash
# The Debian package as an operator meets it: scripts/package.sh makes it
# from the release build that the README test made (build/release; of it
# only what is out of date is built, and the CLI is taken away first, so
# that the script must name what it ships), the package must hold every
# file, lintian checks it, and it is installed with dpkg into clean roots:
# the host's root under an overlay, in mount and network namespaces of this
# test's own, so the host keeps its files and its dpkg database.
#
# In the first root the unit is verified and rated by systemd-analyze, and
# the unit's own command runs as systemd would run it, as far as that goes
# without systemd: the directories the unit names made with their modes and
# owners, the unit's user and groups, no capability, no_new_privs, its
# LimitNICE, UMask and environment, its view of the files (ProtectSystem=
# strict, ProtectHome, PrivateTmp), and the unit's own system call filter
# with those systemd makes of RestrictAddressFamilies and the like
# (tests/e2e/unit-seccomp.py reads them from the installed unit and loads
# them with libseccomp). PrivateDevices, ProtectProc and the kernel
# protections are not emulated. Under it every door must answer: UDP 6831 and 6832 (both
# datagrams captured), the TCP API, the local socket for root and for a
# member of its group (and not for another user), the admin port and OTLP
# (HTTP and gRPC).
# Then remove and purge leave what they should.
#
# The unit's standard error is the journal's stream there ($JOURNAL_STREAM):
# with TCP 6832 held, the API's warning must reach it. With forwarding
# configured, the forwarder loads libcurl and passes a datagram's spans on
# to a backend of the test's own, under the same filter.
#
# In the second root the install steps of scripts/run.sh run first
# (scripts/install-local.sh, and the daemon as root once, as run.sh starts
# it), then dpkg installs the package without a terminal: the configuration
# run.sh wrote is kept with the local socket given to pylo-admin (dpkg's
# output says so), its folders are given to the service's user, the unit's
# command starts and captures, and a member of pylo-admin reaches the
# local socket.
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
# Until a condition holds (a command that succeeds then), at most $1 seconds.
wait_for() {
  local what=$1 limit=$2 deadline
  shift 2
  deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ -z "${pid:-}" ] || kill -0 "$pid" 2>/dev/null || fail "pylo ended while waiting for $what"
    [ "$SECONDS" -lt "$deadline" ] || fail "no $what within $limit s"
    sleep 0.1
  done
}
# The daemon and the readiness listener end with the test, whatever happens.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

# The package, from the release build. package.sh names what it ships: with
# the CLI gone from the build it links it again (only that is out of date).
cd "$top"
# PYLO_PACKAGE_BUILD: another build folder to package (a quicker check by hand).
release=${PYLO_PACKAGE_BUILD:-build/release}
[ -x "$release/pylo" ] || fail "no $release/pylo: the README test (label readme) makes it"
rm -f "$release/pylo-cli"
deb=$(PYLO_PACKAGE_BUILD="$release" bash scripts/package.sh 2>"$scratch/package.err") ||
  { cat "$scratch/package.err" >&2; fail "scripts/package.sh failed"; }
[[ "$deb" =~ ^build/package/pylo_[0-9.]+(\+g[0-9a-f]+)?-1_[a-z0-9]+\.deb$ ]] || fail "unexpected package name $deb"
step "built $deb"

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$scratch/contents"
for path in /usr/sbin/pylo /usr/bin/pylo-cli /usr/share/pylo/config.json \
  /usr/lib/morvex-pylo/pylo-adopt-config /usr/lib/morvex-pylo/metadata/pylo_api_metadata.json \
  /usr/lib/morvex-pylo/metadata/pylo_stats_api_metadata.json /lib/systemd/system/pylo.service \
  /usr/share/doc/pylo/README.md /usr/share/doc/pylo/copyright /usr/share/doc/pylo/changelog.Debian.gz; do
  grep -qxF "$path" "$scratch/contents" || fail "the package does not hold $path"
done
# The README's references, every one of them (its links lead there).
for doc in "$top"/docs/*.md; do
  grep -qxF "/usr/share/doc/pylo/docs/$(basename "$doc")" "$scratch/contents" ||
    fail "the package does not hold docs/$(basename "$doc")"
done
# Nothing of the tests, and no file under /etc that dpkg would ask about.
! grep -E 'unit-seccomp|^/etc/.' "$scratch/contents" || fail "the package holds the files above"
! dpkg-deb -I "$deb" conffiles >/dev/null 2>&1 || fail "the package has conffiles"
[ "$(dpkg-deb -f "$deb" Package)" = pylo ] || fail "the package's control file names no pylo"
# The description names every port `pylo --help` lists (the help takes them
# from the keys' declarations).
description=$(dpkg-deb -f "$deb" Description | tr -s ' \n' '  ')
ports=$("$release/pylo" --help | sed -n 's/^  \(UDP\|TCP\) \([0-9]*\) .*/\1 \2/p')
[ "$(wc -l <<<"$ports")" -ge 7 ] || fail "pylo --help lists fewer than 7 ports: $ports"
while read -r port; do
  [[ "$description" == *"$port"* ]] || fail "the package's description does not name $port"
done <<<"$ports"

# lintian: no error (warnings and information are printed, not fatal).
lint=$(lintian --no-cfg --fail-on error "$deb" 2>&1) || fail "lintian found errors:
$lint"
[ -n "$lint" ] && echo "$lint"
step "lintian passed"

# The runtime closure on a minimal Debian 12 root, as apt would install it
# there: the root's packages (tests/e2e/debian12-minbase.txt) as a dpkg
# status of their own, with this machine's package lists, and apt-get -s.
# At most 35 new packages, the package itself among them, with what they
# recommend (apt-get install takes it): 18 before the forwarder, whose
# HTTP client (libcurl4, with its TLS, HTTP/2, Kerberos and LDAP
# libraries) brings 15.
minbase=$scratch/minbase-status
# One apt-cache call: it loads the package lists once.
# shellcheck disable=SC2046 # the list's names, one a line
apt-cache show --no-all-versions $(grep -v '^#' "$top/tests/e2e/debian12-minbase.txt") |
  sed '/^Package:/a Status: install ok installed' >"$minbase"
[ "$(grep -c '^Package:' "$minbase")" -eq "$(grep -vc '^#' "$top/tests/e2e/debian12-minbase.txt")" ] ||
  fail "the package lists lack some of the minimal root's packages (apt-get update)"
apt-get -s -o Debug::NoLocking=1 -o Dir::State::status="$minbase" install \
  "$top/$deb" >"$scratch/closure" 2>&1 || { cat "$scratch/closure" >&2; fail "apt-get -s cannot install the package on a minimal root"; }
closure=$(sed -n 's/^Inst \([^ ]*\) (.*/\1/p' "$scratch/closure")
count=$(wc -l <<<"$closure")
[ "$count" -le 35 ] || fail "the package brings $count packages to a minimal Debian 12 root, above 35: $closure"
# What they are to download (docs/operating.md names it), the package aside.
# shellcheck disable=SC2046 # the closure's names
bytes=$(apt-cache show --no-all-versions $(grep -vx pylo <<<"$closure") |
  awk '/^Size: / { sum += $2 } END { print sum + 0 }')
step "on a minimal Debian 12 root the package brings $count packages, $((bytes / 1000000)) MB to download besides itself: $(tr '\n' ' ' <<<"$closure")"

# A clean root: the host's / as the lower layer of an overlay, without
# whatever a run of scripts/run.sh left on the host.
make_root() {
  local base=$scratch/$1
  mkdir -p "$base/upper" "$base/work" "$base/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
  root=$base/root
  for dir in proc sys dev; do mount --rbind "/$dir" "$root/$dir"; done
  mount -t tmpfs tmpfs "$root/tmp"
  mount -t tmpfs tmpfs "$root/run"
  rm -rf "$root/etc/morvex-pylo" "$root/usr/lib/morvex-pylo" "$root/var/lib/morvex-pylo" \
    "$root/var/log/morvex-pylo"
  cp "$deb" "$root/tmp/pylo.deb"
  # The test's own tools where the unit's private /tmp does not hide them.
  mkdir -p "$root/run/unit-test"
  cp "$top/tests/e2e/unit-seccomp.py" "$root/run/unit-test/unit-seccomp.py"
}
in_root() { chroot "$root" "$@"; }
# dpkg as a script runs it: no terminal, nothing on standard input.
install_package() {
  in_root setsid dpkg -i /tmp/pylo.deb </dev/null >"$scratch/dpkg.out" 2>&1 ||
    { cat "$scratch/dpkg.out" >&2; fail "dpkg -i failed"; }
}

unit=/lib/systemd/system/pylo.service
# The last value of KEY in the installed unit's [Service] section.
unit_value() {
  sed -n '/^\[Service\]/,/^\[/p' "$root$unit" | sed -n "s/^$1=//p" | tail -n 1
}

# The unit's view of the files, in a mount namespace of its own, then the
# command chrooted into it: ProtectSystem=strict (everything read-only but
# the unit's folders and ReadWritePaths=; /proc, /sys and /dev stay as they
# are), ProtectHome=yes (the homes empty and closed) and PrivateTmp=yes (an
# empty /tmp and /var/tmp of its own).
#   file-view ROOT WRITABLE... -- COMMAND...
# shellcheck disable=SC2016 # run by the inner shell
file_view='
set -e
root=$1
shift
writable=()
while [ "$1" != -- ]; do writable+=("$1"); shift; done
shift
for dir in "${writable[@]}"; do mount --bind "$root$dir" "$root$dir"; done
for dir in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "$root$dir"; done
for dir in /home /root; do
  [ -d "$root$dir" ] && mount -t tmpfs -o mode=000,ro tmpfs "$root$dir"
done
mount -o remount,bind,ro "$root"
mount -o remount,bind,ro "$root/run"
exec chroot "$root" "$@"
'

# The unit's ExecStart as systemd would start it, in the background ($pid;
# its output in $out). Waits for READY=1 on the unit's notify socket.
start_unit() {
  local exec_start user group uid gid gids name dir mode kind base writable=()
  exec_start=$(unit_value ExecStart)
  user=$(unit_value User)
  group=$(unit_value Group)
  [ "$user" = pylo ] || fail "the unit runs as '$user', not pylo"
  uid=$(in_root id -u "$user")
  gid=$(in_root getent group "$group" | cut -d: -f3)
  gids=$gid
  for name in $(unit_value SupplementaryGroups); do
    gids+=,$(in_root getent group "$name" | cut -d: -f3)
  done
  # The unit's folders as systemd makes them at each start: owned by the
  # unit's user and group, with the unit's mode; one that another user owns
  # is given to the unit's user with all it holds.
  for kind in State:/var/lib Logs:/var/log Runtime:/run; do
    base=${kind#*:}
    kind=${kind%%:*}
    for name in $(unit_value "${kind}Directory"); do
      dir=$root$base/$name
      mode=$(unit_value "${kind}DirectoryMode")
      if [ -d "$dir" ] && [ "$(stat -c %u:%g "$dir")" != "$uid:$gid" ]; then
        chown -R -P -h "$uid:$gid" "$dir"
      fi
      install -d -o "$uid" -g "$gid" -m "${mode:-0755}" "$dir"
      writable+=("$base/$name")
    done
  done
  # No capability at all, and no way to gain one.
  [ -z "$(unit_value CapabilityBoundingSet)" ] && [ -n "$(sed -n '/^CapabilityBoundingSet=$/p' "$root$unit")" ] ||
    fail "the unit keeps capabilities: the test starts it with none"
  [ "$(unit_value NoNewPrivileges)" = yes ] || fail "the unit does not set NoNewPrivileges"
  # The unit's LimitNICE= (a nice value) as the raw limit systemd would set;
  # raising a hard limit needs CAP_SYS_RESOURCE, which a container may lack:
  # then the service must go on at its own priority, with a warning.
  local limit_nice
  limit_nice=$(unit_value LimitNICE)
  [ -n "$limit_nice" ] || fail "the unit sets no LimitNICE"
  with_limit=(prlimit --nice=$((20 - limit_nice)))
  intake_line="Receiving, capturing, decoding and counting threads run at nice $limit_nice."
  if ! "${with_limit[@]}" true 2>/dev/null; then
    with_limit=()
    intake_line="threads run at the process's priority: nice $limit_nice was refused"
  fi

  # The readiness socket systemd listens on.
  rm -f "$root/run/unit-test/notify"
  chmod 0755 "$root/run/unit-test"
  python3 - "$root/run/unit-test/notify" >"$scratch/notify.out" <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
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

  out=$scratch/pylo.out
  # Standard error is the journal's stream, as systemd connects a unit's: the
  # service knows it by $JOURNAL_STREAM (the stream's device and inode).
  : >"$out"
  local journal
  journal=$(stat -c %d:%i "$out")
  local home
  home=$(in_root getent passwd "$user" | cut -d: -f6)
  [ "$(unit_value ProtectSystem)" = strict ] && [ "$(unit_value ProtectHome)" = yes ] &&
    [ "$(unit_value PrivateTmp)" = yes ] || fail "the unit's view of the files is not the one emulated here"
  for dir in $(unit_value ReadWritePaths); do writable+=("$dir"); done
  # shellcheck disable=SC2086 # the unit's command line, split as systemd splits this one
  "${with_limit[@]}" unshare --mount --propagation private \
    bash -c "$file_view" file-view "$root" "${writable[@]}" -- \
    setpriv --reuid="$uid" --regid="$gid" --groups="$gids" --bounding-set=-all --inh-caps=-all \
    --no-new-privs -- \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    USER="$user" LOGNAME="$user" HOME="$home" SHELL=/usr/sbin/nologin \
    NOTIFY_SOCKET=/run/unit-test/notify PYLO_SECCOMP_VERBOSE=1 JOURNAL_STREAM="$journal" \
    STATE_DIRECTORY="/var/lib/$(unit_value StateDirectory)" \
    LOGS_DIRECTORY="/var/log/$(unit_value LogsDirectory)" \
    RUNTIME_DIRECTORY="/run/$(unit_value RuntimeDirectory)" \
    /usr/bin/python3 /run/unit-test/unit-seccomp.py "$unit" -- $exec_start >"$out" 2>&1 &
  pid=$!
  wait_for "READY=1" 120 grep -q READY=1 "$scratch/notify.out"
  wait "$listener"
  grep -q '^unit-seccomp: allow list' "$out" || fail "the unit's system call filter was not loaded"
  # Its files as the unit shows them: / read-only, the state folder not.
  mount_options() { awk -v at="$1" '$5 == at { split($6, o, ","); print o[1] }' "/proc/$pid/mountinfo" | tail -n 1; }
  [ "$(mount_options /)" = ro ] && [ "$(mount_options /var/lib/morvex-pylo)" = rw ] ||
    fail "the service does not see the files as the unit makes them"
  # pylo.log links to the current file by its absolute path: read it from inside.
  log=/var/log/morvex-pylo/pylo.log
  # The file log is written by a thread of its own: the line may come a moment later.
  wait_for "API on [::]:6832" 30 in_root grep -qF "Listening on: [::]:6832" "$log"
  # Its user may raise the intake's threads as far as the unit allows, not further.
  wait_for "line \"$intake_line\"" 30 in_root grep -qF "$intake_line" "$log"
}

stop_unit() {
  kill -TERM "$pid"
  wait "$pid" && status=0 || status=$?
  pid=
  [ "$status" -eq 0 ] || fail "pylo ended with status $status after SIGTERM"
}

# The capture file (of the unit's user) that holds a payload, printed.
captured_in() {
  python3 - "$1" "$root/var/lib/morvex-pylo/capture" <<'PY'
import gzip, os, sys
payload = open(sys.argv[1], "rb").read()
for name in sorted(os.listdir(sys.argv[2])):
    path = os.path.join(sys.argv[2], name)
    data = gzip.open(path).read() if name.endswith(".gz") else open(path, "rb").read()
    if payload in data:
        print(path)
        break
PY
}
send_udp() {  # file port
  python3 - "$1" "$2" <<'PY'
import socket, sys
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(open(sys.argv[1], "rb").read(),
                                                        ("127.0.0.1", int(sys.argv[2])))
PY
}
compact=$top/fuzz/corpus/datagram/emit-batch-full
binary=$top/fuzz/corpus/binary_datagram/emit-batch-full

# ---- A fresh install.
make_root fresh
t0=$SECONDS
install_package
step "installed in $((SECONDS - t0)) s"

for path in /usr/sbin/pylo /usr/bin/pylo-cli /etc/morvex-pylo/config.json $unit \
  /usr/lib/morvex-pylo/metadata/pylo_api_metadata.json \
  /usr/lib/morvex-pylo/metadata/pylo_stats_api_metadata.json /usr/share/doc/pylo/README.md; do
  [ -e "$root$path" ] || fail "$path is not installed"
done
[ "$(jq -r .localApi.group "$root/etc/morvex-pylo/config.json")" = pylo-admin ] ||
  fail "the installed configuration does not give the local socket to pylo-admin"
for name in pylo pylo-admin; do
  in_root getent group "$name" >/dev/null || fail "no group $name"
done
in_root getent passwd pylo >/dev/null || fail "no user pylo"
[ "$(in_root stat -c %U:%a /var/lib/morvex-pylo)" = pylo:750 ] || fail "/var/lib/morvex-pylo is not pylo's"

# The unit, by systemd's own tools (no systemd runs here: both work offline).
in_root systemd-analyze verify "$unit" || fail "systemd-analyze verify found faults"
rating=$(in_root systemd-analyze security --offline=yes "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for pylo.service: \([0-9.]*\).*/\1/p')
[ -n "$rating" ] || fail "systemd-analyze security gave no rating"
awk -v r="$rating" 'BEGIN { exit !(r <= 2.5) }' || fail "the unit's exposure is $rating, above 2.5"
step "systemd-analyze verify clean, security exposure $rating"

# The installed binary: version, and a check of the default configuration
# and the installed metadata files.
# The version the package's name carries: "pylo 1.0.0+g0123456789 (build
# 679)" is 1.0.0.679+g0123456789-1.
version=$(in_root /usr/sbin/pylo --version)
[[ "$version" =~ ^pylo\ ([0-9.]+)(\+g[0-9a-f]+)?\ \(build\ ([0-9]+)\)$ ]] || fail "--version: $version"
[ "$(dpkg-deb -f "$deb" Version)" = "${BASH_REMATCH[1]}.${BASH_REMATCH[3]}${BASH_REMATCH[2]}-1" ] ||
  fail "the package's version $(dpkg-deb -f "$deb" Version) is not that of \"$version\""
in_root runuser -u pylo -- /usr/sbin/pylo --check-config >"$scratch/check.out" 2>&1 ||
  { cat "$scratch/check.out" >&2; fail "--check-config refused the installed configuration"; }

# A local administrator (a member of pylo-admin) and a user who is not one.
in_root adduser --system --quiet --no-create-home operator
in_root adduser --quiet operator pylo-admin
in_root adduser --system --quiet --no-create-home stranger

start_unit
step "the unit's command is ready under the unit's sandbox"

# Every door.
socket=/run/morvex-pylo/api.sock
wait_for "line on the local socket" 30 in_root grep -qE "Local API (listening on|socket .* not offered)" "$log"
! in_root grep -F "not offered" "$log" || fail "a door was not offered under the unit's sandbox"
in_root grep -qF "Local API listening on: $socket (mode 0660, group pylo-admin)" "$log" ||
  fail "no line \"Local API listening on: $socket (mode 0660, group pylo-admin)\""
[ "$(in_root stat -c %U:%G:%a "$socket")" = pylo:pylo-admin:660 ] ||
  fail "the local socket is $(in_root stat -c %U:%G:%a "$socket"), not pylo:pylo-admin:660"
call='{"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":"com.morvex.sorn.std.introspection.provider","operationId":"get","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}}'
answer=$(curl -sS --max-time 10 -H 'Content-Type: application/json' --data "$call" http://127.0.0.1:6832/api) ||
  fail "the TCP API did not answer"
[ "$(jq -r '.result.output | type' <<<"$answer")" = object ] || fail "no result: $answer"
spec='{"time_to_live":600,"instances":[{"counter":"operation.invocations.SERVICE.OPERATION","resource_ids":{"service":"*","operation":"*"}}]}'
q=$(in_root pylo-cli -o json stats queries create --spec "$spec" 2>"$scratch/cli.err" | jq -r .query) ||
  { cat "$scratch/cli.err" >&2; fail "pylo-cli as root did not reach the local socket"; }
[ -n "$q" ] && [ "$q" != null ] || fail "pylo-cli as root: no query"
in_root runuser -u operator -- pylo-cli -o json stats queries execute --query "$q" >"$scratch/cli.out" 2>&1 ||
  { cat "$scratch/cli.out" >&2; fail "pylo-cli as a member of pylo-admin was not answered"; }
in_root runuser -u stranger -- pylo-cli stats queries execute --query "$q" >"$scratch/cli.out" 2>&1 &&
  fail "pylo-cli as a user outside pylo-admin was answered"
health_ok() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:14271/health)" = 200 ]; }
wait_for "200 from the admin port's /health" 30 health_ok
otlp_ok() {
  [ "$(curl -s --max-time 5 -H 'Content-Type: application/json' http://127.0.0.1:4318/v1/traces \
    --data-binary '{"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"shop"}}]},"scopeSpans":[{"spans":[{"traceId":"5b8efff798038103d269b633813fc60c","spanId":"eee19b7ec3c1b174","name":"pay","startTimeUnixNano":"1700000000000000000","endTimeUnixNano":"1700000000002000000"}]}]}]}')" = '{}' ]
}
wait_for "{} from OTLP on 4318" 30 otlp_ok
# An empty export over OTLP/gRPC (a message of 0 bytes behind its 5-byte
# prefix), answered with status 0 in the trailers: the door's HTTP/2 calls
# pass the unit's filter too.
printf '\0\0\0\0\0' >"$scratch/grpc-export"
grpc_ok() {
  curl -s --max-time 5 --http2-prior-knowledge -H 'content-type: application/grpc' -H 'te: trailers' \
    --data-binary @"$scratch/grpc-export" -D - -o /dev/null \
    http://127.0.0.1:4317/opentelemetry.proto.collector.trace.v1.TraceService/Export |
    grep -q $'^grpc-status: 0\r$'
}
wait_for "grpc-status 0 from OTLP/gRPC on 4317" 30 grpc_ok
send_udp "$compact" 6831
send_udp "$binary" 6832
# The compressing threads under SCHED_IDLE (policy 5, the 41st field of a
# thread's stat): the unit's filter lets sched_setscheduler through.
compressors_idle() {
  local task policies=
  for task in /proc/"$pid"/task/*; do
    [ "$(cat "$task/comm")" = pylo-compress ] || continue
    policies+=" $(sed 's/.*) //' "$task/stat" | cut -d' ' -f39)"
  done
  [ -n "$policies" ] && [ -z "${policies//[ 5]/}" ]
}
wait_for "the compressing threads under SCHED_IDLE" 30 compressors_idle
stop_unit
for payload in "$compact" "$binary"; do
  captured=$(captured_in "$payload")
  [ -n "$captured" ] || fail "the datagram $payload is in no capture file"
  [ "$(stat -c %u "$captured")" = "$(in_root id -u pylo)" ] || fail "the capture file is not pylo's"
done
step "under the unit's sandbox every door answered: UDP 6831 and 6832, TCP 6832, the local socket, admin, OTLP over HTTP and gRPC"

# A door that cannot open reaches the journal whatever the file log takes:
# with 0.0.0.0:6832 held the API's line is a warning, which the unit's
# standard error carries at the journal's warning priority ("<4>").
python3 - >"$scratch/holder.out" <<'PY' &
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 6832))
s.listen()
print("BOUND", flush=True)
time.sleep(300)
PY
holder=$!
wait_for "the port held" 30 grep -q BOUND "$scratch/holder.out"
start_unit
held="The API does not listen on 0.0.0.0:6832: Address already in use"
wait_for "\"$held\" on the unit's standard error" 30 grep -qF "$held" "$out"
grep -qE "^<4>.* warning pylo\[.*$held" "$out" || fail "\"$held\" is not at warning priority: $(grep -F "$held" "$out")"
stop_unit
kill "$holder"
wait "$holder" 2>/dev/null || true
step "with TCP 6832 held the API's warning reached the unit's standard error (the journal)"

# Forwarding under the unit's sandbox: libcurl is loaded only then, and its
# calls (and its resolver's) must pass the unit's filter too. A backend of
# the test's own on the host answers every OTLP/HTTP export with 200.
config=$root/etc/morvex-pylo/config.json
cp "$config" "$scratch/config.kept"
jq '.forward = {"endpoint": "http://127.0.0.1:24318/v1/traces", "protocol": "http/protobuf",
                "insecure": true}' "$scratch/config.kept" >"$config"
python3 - >"$scratch/backend.out" <<'PY' &
import http.server
class Backend(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()
        print("EXPORT", self.path, len(body), flush=True)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 24318), Backend)
print("BOUND", flush=True)
server.serve_forever()
PY
backend=$!
wait_for "the test's backend" 30 grep -q BOUND "$scratch/backend.out"
start_unit
send_udp "$compact" 6831
wait_for "an export at the test's backend" 60 grep -q "^EXPORT /v1/traces" "$scratch/backend.out"
forwarded() {
  curl -s --max-time 5 http://127.0.0.1:14271/metrics |
    grep -qE '^pylo_forward_spans_total\{result="sent"\} [1-9]'
}
wait_for "spans counted sent on /metrics" 30 forwarded
health=$(curl -s --max-time 5 http://127.0.0.1:14271/health)
[ "$(jq -r '.parts.forward' <<<"$health")" = ok ] || fail "/health's forward part is not ok: $health"
stop_unit
kill "$backend"
wait "$backend" 2>/dev/null || true
cp "$scratch/config.kept" "$config"
step "under the unit's sandbox the forwarder loaded libcurl and passed a datagram's spans on"

# Remove keeps the captures, logs and configuration; purge takes them.
in_root dpkg --remove pylo >/dev/null 2>&1 || fail "dpkg --remove failed"
[ ! -e "$root/usr/sbin/pylo" ] || fail "remove left /usr/sbin/pylo"
for path in /var/lib/morvex-pylo/capture /var/log/morvex-pylo/pylo.log /etc/morvex-pylo/config.json; do
  [ -e "$root$path" ] || [ -L "$root$path" ] || fail "remove took $path"
done
in_root dpkg --purge pylo >/dev/null 2>&1 || fail "dpkg --purge failed"
for path in /etc/morvex-pylo /var/lib/morvex-pylo /var/log/morvex-pylo /usr/lib/morvex-pylo \
  /usr/share/doc/pylo /usr/share/pylo /lib/systemd/system/pylo.service /usr/sbin/pylo; do
  [ ! -e "$root$path" ] && [ ! -L "$root$path" ] || fail "purge left $path"
done
status=$(in_root dpkg-query -W -f='${Status}' pylo 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || fail "dpkg still has pylo: $status"
step "remove and purge"

# ---- From scripts/run.sh to the package.
make_root move
# The checkout itself, so the release build is the one already made.
mkdir -p "$root$top"
mount --bind "$top" "$root$top"
in_root bash -c 'cd "$1" && bash scripts/install-local.sh' install-local "$top" </dev/null \
  >"$scratch/install-local.out" 2>&1 ||
  { tail -n 40 "$scratch/install-local.out" >&2; fail "scripts/install-local.sh failed"; }
cmp -s config/config.json "$root/etc/morvex-pylo/config.json" || fail "install-local.sh wrote no configuration"
# The daemon once as scripts/run.sh starts it (as root), so that its capture
# and log files are root's too.
out=$scratch/run-as-root.out
chroot "$root" "$top/build/release/pylo" >"$out" 2>&1 &
pid=$!
wait_for "start as root" 60 in_root grep -qF "Listening on: [::]:6832" /var/log/morvex-pylo/pylo.log
stop_unit
[ "$(stat -c %u "$root/var/lib/morvex-pylo/capture")" = 0 ] || fail "run.sh's capture folder is not root's"
install_package
# The configuration run.sh wrote is kept, with the local socket given to the
# unit's group pylo-admin (it named no group), and dpkg's output says so.
[ "$(jq -r .localApi.group "$root/etc/morvex-pylo/config.json")" = pylo-admin ] ||
  fail "the kept configuration does not give the local socket to pylo-admin"
cmp -s <(jq -S 'del(.localApi)' config/config.json) \
  <(jq -S 'del(.localApi)' "$root/etc/morvex-pylo/config.json") ||
  fail "the package did not keep the configuration run.sh wrote"
grep -qF '"/localApi/group" set to "pylo-admin"' "$scratch/dpkg.out" ||
  { cat "$scratch/dpkg.out" >&2; fail "dpkg's output does not say the group was added"; }
left=$(find "$root/var/lib/morvex-pylo" "$root/var/log/morvex-pylo" ! -user "$(in_root id -u pylo)" -printf '%P\n')
[ -z "$left" ] || fail "postinst left these to another user than pylo: $left"
step "dpkg -i without a terminal kept run.sh's configuration and gave its folders to pylo"
in_root adduser --system --quiet --no-create-home operator
in_root adduser --quiet operator pylo-admin
start_unit
wait_for "the local socket for pylo-admin" 30 \
  in_root grep -qF "Local API listening on: $socket (mode 0660, group pylo-admin)" "$log"
in_root runuser -u operator -- pylo-cli -o json stats queries create --spec "$spec" \
  >"$scratch/cli.out" 2>&1 ||
  { cat "$scratch/cli.out" >&2; fail "after the move a member of pylo-admin did not reach the local socket"; }
send_udp "$compact" 6831
stop_unit
captured=$(captured_in "$compact")
[ -n "$captured" ] || fail "after the move the datagram is in no capture file"
[ "$(stat -c %u "$captured")" = "$(in_root id -u pylo)" ] ||
  fail "the capture file after the move is not pylo's"
step "after the move the unit's command started and captured, and pylo-admin reached the local socket"

echo "package test: all checks passed in $((SECONDS - started)) s"
