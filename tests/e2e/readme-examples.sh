#!/usr/bin/env bash
# The documentation's examples (README.md and docs/*.md), run as they are
# written: every indented block that follows a line "<!-- example: NAME -->"
# is a shell example, and one that follows "<!-- example-file: NAME -->" a
# file the examples read. Each name stands once, and every example must be
# run here (a new one that this script does not run fails it). They run
# in order of use in one shell (so functions and background jobs carry over),
# as root, in an empty folder, with `pylo` the binary under test, the default
# configuration and the API metadata files installed, and empty capture and
# log folders: the stand-in identity provider of docs/tokens.md is started, the
# service is started after it, and the calls must be answered.
#
#   readme-examples.sh PYLO_BINARY METADATA_BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/e2e/own-namespaces.sh" "$@"
pylo_binary=${args[0]}
metadata_build=${args[1]}
started=$SECONDS

log=/var/log/morvex-pylo/pylo.log
fail() {
  echo "FAIL: $*" >&2
  for file in "$scratch"/out/*.out "$scratch/pylo.out" "$log"; do
    [ -s "$file" ] && { echo "--- $file (last 30 lines):" >&2; tail -n 30 "$file" >&2; }
  done
  exit 1
}

for dir in /etc/morvex-pylo /usr/lib/morvex-pylo/metadata /var/lib/morvex-pylo /var/log/morvex-pylo; do
  fresh_dir "$dir"
done
install -m 0644 "$top/config/config.json" /etc/morvex-pylo/config.json
install -m 0644 "$metadata_build"/pylo_api_metadata.json "$metadata_build"/pylo_stats_api_metadata.json \
  /usr/lib/morvex-pylo/metadata/
mkdir -p "$scratch/bin" "$scratch/blocks" "$scratch/out" "$scratch/work"
ln -s "$pylo_binary" "$scratch/bin/pylo"
export PATH="$scratch/bin:$PATH"

# The blocks, four spaces of indentation removed.
python3 - "$scratch/blocks" "$top/README.md" "$top"/docs/*.md <<'PY'
import os, re, sys
seen = {}
for doc in sys.argv[2:]:
    lines = open(doc).read().split("\n")
    for i, line in enumerate(lines):
        m = re.fullmatch(r"<!-- example(-file)?: (\S+) -->", line)
        if not m:
            continue
        name = ("file-" if m.group(1) else "") + m.group(2) + ("" if m.group(1) else ".sh")
        if name in seen:
            sys.exit(f"{doc}:{i + 1}: the example {m.group(2)} stands in {seen[name]} already")
        seen[name] = f"{doc}:{i + 1}"
        body = []
        for text in lines[i + 1:]:
            if text.startswith("    ") or (text == "" and body):
                body.append(text[4:])
            else:
                break
        while body and body[-1] == "":
            body.pop()
        with open(os.path.join(sys.argv[1], name), "w") as f:
            f.write("\n".join(body) + "\n")
PY
cd "$scratch/work"
cp "$scratch/blocks/file-create.json" create.json
# One block in this shell; its output in out/NAME.out.
ran=()
example() {
  [ -e "$scratch/blocks/$1.sh" ] || fail "the documentation has no example $1"
  ran+=("$1")
  # shellcheck disable=SC1090
  . "$scratch/blocks/$1.sh" >"$scratch/out/$1.out" 2>&1 || fail "example $1 failed"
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
