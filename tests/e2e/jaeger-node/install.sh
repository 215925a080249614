#!/bin/bash
# Installs the Node.js clients that package-lock.json pins into DIR (the
# build folder's), once: when DIR holds an installation of this very lock
# file, nothing is done. npm gets a deadline, so that without the registry
# the set-up fails in minutes with a line saying why, never hangs. The
# packages are this folder's (the Jaeger clients), or PACKAGE_DIR's.
#
#     install.sh DIR [PACKAGE_DIR]
set -euo pipefail
here=$(cd "${2:-$(dirname "$0")}" && pwd)
dir=$1
if [ -d "$dir/node_modules" ] && cmp -s "$here/package-lock.json" "$dir/installed.lock"; then
  echo "The Node.js clients of $here are installed in $dir."
  exit 0
fi
mkdir -p "$dir"
rm -f "$dir/installed.lock"
cp "$here/package.json" "$here/package-lock.json" "$dir/"
if ! (cd "$dir" && timeout --kill-after=10 240 npm ci --no-audit --no-fund --fetch-retries=1 \
        --fetch-timeout=30000); then
  echo "Cannot install the Node.js clients of $here from the npm registry (npm failed or took" \
       "over 240 s; is the registry reachable?). The tests that run them fail." >&2
  exit 1
fi
cp "$here/package-lock.json" "$dir/installed.lock"
echo "Installed the Node.js clients of $here in $dir."
