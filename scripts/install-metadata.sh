#!/usr/bin/env bash
# Usage: install-metadata.sh BUILT_DIR TARGET_DIR
# Installs the API metadata files of BUILT_DIR into TARGET_DIR. A file is
# installed when none is there, or replaces the copy this script installed
# before (its checksum is kept beside it, so a later build's file takes its
# place); a file a package or an administrator put there is left as it is.
set -euo pipefail
built=$1
target=$2
install -d -m 0755 "$target"
for name in pylo_api_metadata.json pylo_stats_api_metadata.json; do
  record=".$name.installed-by-pylo"
  if [ -e "$target/$name" ] &&
    ! (cd "$target" && sha256sum --quiet --status -c "$record" 2>/dev/null); then
    cmp -s "$built/$name" "$target/$name" ||
      echo "pylo: keeping $target/$name, which was not installed from a build."
    continue
  fi
  install -m 0644 "$built/$name" "$target/$name"
  (cd "$target" && sha256sum "$name" >"$record")
done
