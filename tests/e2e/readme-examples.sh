#!/usr/bin/env bash
# The documentation's examples (README.md and docs/*.md), run as they are
# written: every indented block that follows a line "<!-- example: NAME -->"
# is a shell example, and one that follows "<!-- example-file: NAME -->" a
# file the examples read. Each name stands once, and every example must be
# run here (a new one that this script does not run fails it). They run
# in order of use in one shell (so functions and background jobs carry over),
# as root, in an empty folder, with `pylo` the binary under test (and
# build/release/pylo and build/release/pylo-cli there, as the README calls
# them), the default configuration and the API metadata files installed, and
# empty capture, log and socket folders: the stand-in identity provider of
# docs/tokens.md is started, the service is started after it, and the calls
# must be answered.
#
# Each example finds on its PATH only the commands of the run list
# (scripts/install-deps.sh --list, what scripts/run.sh installs), of a minimal
# Debian root, and of the packages its page tells the reader to install
# (tests/e2e/doc-examples.py): one that uses anything else fails as on a
# fresh machine.
#
#   readme-examples.sh PYLO_BINARY PYLO_CLI_BINARY METADATA_BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/e2e/own-namespaces.sh" "$@"
pylo_binary=${args[0]}
pylo_cli_binary=${args[1]}
metadata_build=${args[2]}
started=$SECONDS

log=/var/log/morvex-pylo/pylo.log
fail() {
  echo "FAIL: $*" >&2
  for file in "$scratch"/out/*.out "$scratch/pylo.out" "$log"; do
    [ -s "$file" ] && { echo "--- $file (last 30 lines):" >&2; tail -n 30 "$file" >&2; }
  done
  exit 1
}

for dir in /etc/morvex-pylo /usr/lib/morvex-pylo/metadata /var/lib/morvex-pylo /var/log/morvex-pylo \
  /run/morvex-pylo; do
  fresh_dir "$dir"
done
install -m 0644 "$top/config/config.json" /etc/morvex-pylo/config.json
install -m 0644 "$metadata_build"/pylo_api_metadata.json "$metadata_build"/pylo_stats_api_metadata.json \
  /usr/lib/morvex-pylo/metadata/
mkdir -p "$scratch/bin" "$scratch/blocks" "$scratch/out" "$scratch/work/build/release" "$scratch/path"
ln -s "$pylo_binary" "$scratch/bin/pylo"
ln -s "$pylo_binary" "$scratch/work/build/release/pylo"
ln -s "$pylo_cli_binary" "$scratch/work/build/release/pylo-cli"
export PATH="$scratch/bin:$PATH"

python3 "$top/tests/e2e/doc-examples.py" extract "$scratch/blocks" "$top/README.md" "$top"/docs/*.md
python3 "$top/tests/e2e/doc-examples.py" commands "$scratch/path" "$top" "$top/README.md" "$top"/docs/*.md \
  >"$scratch/path/summary.json"
cd "$scratch/work"
cp "$scratch/blocks/file-create.json" create.json
# One block in this shell, with only its page's commands on the PATH; its
# output in out/NAME.out.
ran=()
example() {
  [ -e "$scratch/blocks/$1.sh" ] || fail "the documentation has no example $1"
  ran+=("$1")
  local page status=0
  page=$(cat "$scratch/blocks/$1.page")
  # A sourced block runs without errexit (it stands left of ||), so a
  # missing command before its last line shows only in its output.
  # shellcheck disable=SC1090
  PATH="$scratch/bin:$scratch/path/$page" . "$scratch/blocks/$1.sh" >"$scratch/out/$1.out" 2>&1 || status=$?
  ! grep -q "command not found" "$scratch/out/$1.out" ||
    fail "example $1 ($page.md) uses a command that neither the run list nor its page installs: $(grep "command not found" "$scratch/out/$1.out" | head -n 3)"
  [ "$status" -eq 0 ] || fail "example $1 failed"
}
wait_for() {  # what, then a command that succeeds once it holds
  local what=$1 deadline=$((SECONDS + 60))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "no $what within 60 s"
    sleep 0.2
  done
}

example check
grep -qxF "pylo: /etc/morvex-pylo/config.json and the API metadata files are valid." \
  "$scratch/out/check.out" || fail "--check-config did not find the configuration valid"

# The stand-in identity provider and pylo end with the test.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
example idp
wait_for "stand-in identity provider" curl -sf http://127.0.0.1:8080/keys/jwks.json
example proxy-port
[ "$(jq -r .edgerelay.httpPort /etc/morvex-pylo/config.json)" = 8080 ] || fail "the port was not set"

pylo >"$scratch/pylo.out" 2>&1 &
pylo_pid=$!
wait_for "certificate from the stand-in identity provider" grep -qF "Cached 1 certificates" "$log"
wait_for "API" grep -qF "Listening on: [::]:6832" "$log"

example introspection
[ "$(jq -r '.result.output | type' "$scratch/out/introspection.out")" = object ] ||
  fail "introspection was not answered"
example send
wait_for "span of shop in a capture file" grep -rqa checkout /var/lib/morvex-pylo/capture
wait_for "OTLP listener" grep -qF "OTLP/HTTP listener on localhost port 4318" "$log"
example otlp
[ "$(cat "$scratch/out/otlp.out")" = '{}' ] || fail "the OTLP request was not answered with {}"
wait_for "sampling endpoint" grep -qF "Sampling endpoint on localhost port 5778" "$log"
example sampling
[ "$(cat "$scratch/out/sampling.out")" =   '{"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1.0}}' ] ||
  fail "the sampling strategy was not everything: $(cat "$scratch/out/sampling.out")"

# The admin port's example, and the parts its /health answer names against
# the answer the page shows. A part per address is compared by its port:
# the addresses "localhost" names differ from host to host.
example admin
python3 - "$scratch/out/admin.out" "$top/docs/admin-port.md" <<'PY' || fail "the /health example does not match the page"
import json, re, sys
out = open(sys.argv[1]).read()
health, end = json.JSONDecoder().raw_decode(out)
shown = next(json.loads(line) for line in open(sys.argv[2]) if line.startswith('    {"failing":'))
def parts(answer):
    return sorted({re.sub(r" (\[[0-9a-f:.]*\]|[0-9.]+):(\d+)$", r" *:\2", name) for name in answer["parts"]})
if parts(health) != parts(shown):
    sys.exit(f"parts answered: {parts(health)}\nparts shown: {parts(shown)}")
if set(health) - {"failing"} != set(shown) - {"failing"}:
    sys.exit(f"members answered: {sorted(health)}; shown: {sorted(shown)}")
if "# TYPE " not in out[end:]:
    sys.exit("no metrics after the /health answer")
PY
example token
# The block of `call` ends with a call that reads token.xml: the same token
# as the bearer example makes next.
token token.xml alice@example.com 'EXAMPLE\Tarnhold.Administrators'
example call
[ "$(jq -c .result.output "$scratch/out/call.out")" = '[]' ] || fail "the call example was not answered with []"
example bearer
[ "$(jq -c .result.output "$scratch/out/bearer.out")" = '[]' ] || fail "the bearer call was not answered with []"
example query
q=${q:?}
jq -e --arg q "$q" '.result.output.STRUCTURE[].query == $q' "$scratch/out/query.out" >/dev/null ||
  fail "the query was not executed"
grep -q '"shop"' "$scratch/out/query.out" || fail "the span of shop is not counted"

example hok-token
example hok
jq -e '.result.output | type == "array"' "$scratch/out/hok.out" >/dev/null ||
  fail "the signed call was not answered: $(cat "$scratch/out/hok.out")"
# The same request without -A '' carries curl's User-Agent, which it did not sign.
jq -c --rawfile token hok-token.xml --rawfile sig signature \
  '.params.ctx.securityCtx.signature = {samlToken:$token, value:$sig}' request.json |
  curl -s -H 'Content-Type: application/json' --data-binary @- http://127.0.0.1:6832/api >"$scratch/unsigned-agent.out"
grep -q unauthenticated "$scratch/unsigned-agent.out" || fail "a request with an unsigned User-Agent was accepted"
wait_for "signature mismatch of the request with curl's User-Agent" \
  grep -qF "[AsyncSamlVerifierFilter] Signature mismatch. RequestId: h-1" "$log"

# The README's count over the local socket: a service of its own, so the
# spans the examples above sent do not add to it.
example count
[ "$(tail -n 1 "$scratch/out/count.out")" = '["add","cart",1]' ] ||
  fail "the count without a token was not [\"add\",\"cart\",1]: $(cat "$scratch/out/count.out")"

kill -INT "$pylo_pid"
wait "$pylo_pid" && status=0 || status=$?
[ "$status" -eq 0 ] || fail "pylo ended with status $status"
# An example written in the documentation and not run above would go
# unchecked.
for block in "$scratch"/blocks/*.sh; do
  name=$(basename "$block" .sh)
  [[ " ${ran[*]} " == *" $name "* ]] || fail "the example $name is not run by $0"
done
echo "Documentation examples: all ${#ran[@]} ran and were answered in $((SECONDS - started)) s"
