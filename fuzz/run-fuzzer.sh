#!/usr/bin/env bash
# Runs a libFuzzer binary for a bounded time on a copy of its saved corpus,
# as a test: the saved corpus stays as it is (what a run finds is added by
# hand, with its mend), and a crash, a sanitizer report, a leak or an input
# that takes over 10 s fails it, with the fuzzer's whole output. The input
# that did is kept as ARTIFACTS<kind>-<hash> (in the build tree, e.g.
# build/test/forward/forward_translate_fuzz-crash-...): the replay binary
# (NAME_replay) runs it again.
# Usage: run-fuzzer.sh BINARY CORPUS SECONDS ARTIFACTS
set -euo pipefail
binary=$1 corpus=$2 seconds=$3 artifacts=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp -R "$corpus"/. "$work/corpus"/
# One process on one core, whatever else the run is doing.
status=0
"$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$artifacts" "$work/corpus" >"$work/log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/log"
  echo "run-fuzzer.sh: $binary failed (status $status)" >&2
  exit "$status"
fi
grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$work/log" || true
