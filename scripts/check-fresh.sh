#!/usr/bin/env bash
# For contributors (CI does not run it): runs the README's test command in a
# minimal Debian 12 root, as a new machine would, so that a package the
# project uses but does not install shows up here instead of on the next
# fresh CI machine. Needs root.
#
# The root is made once with debootstrap (variant minbase: Debian's essential
# and required packages, nothing else) and kept as a tarball under
# build/fresh/; every run unpacks it anew, clones the checkout's HEAD into
# it and runs scripts/test.sh there, in a mount namespace of its own, so
# nothing is mounted on the host afterwards. Uncommitted changes are not
# taken: commit first.
#
#   scripts/check-fresh.sh            # the whole test command
#   scripts/check-fresh.sh -- CMD...  # another command in the clone instead
#
# PYLO_FRESH_MIRROR: the Debian mirror (default http://deb.debian.org/debian).
# PYLO_FRESH_KEEP=1: keep the unpacked root after the run (build/fresh/root).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fresh=$top/build/fresh
tarball=$fresh/debian12-minbase.tar
root=$fresh/root
mirror=${PYLO_FRESH_MIRROR:-http://deb.debian.org/debian}

[ "$(id -u)" -eq 0 ] || { echo "check-fresh: run as root (it uses debootstrap, chroot and mounts)" >&2; exit 2; }
command=(bash scripts/test.sh)
if [ "${1:-}" = -- ]; then
  shift
  command=("$@")
fi

if [ ! -s "$tarball" ]; then
  command -v debootstrap >/dev/null || {
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -q && apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends debootstrap
  }
  mkdir -p "$fresh"
  rm -rf "$fresh/make"
  debootstrap --variant=minbase bookworm "$fresh/make" "$mirror"
  # A new machine gets Debian's updates and security fixes too.
  cat >"$fresh/make/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
  tar -C "$fresh/make" -cf "$tarball.part" .
  mv "$tarball.part" "$tarball"
  rm -rf "$fresh/make"
fi

rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A machine of this network trusts what this one trusts: where TLS goes
# through an intercepting proxy, its authority is installed locally, and the
# npm registry cannot be reached without it. ca-certificates, when
# install-deps.sh installs it, adds these to the system's bundle, which
# node is pointed at as on this machine.
if [ -d /usr/local/share/ca-certificates ]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
git clone -q --no-hardlinks "$top" "$root/src"
echo "check-fresh: running '${command[*]}' in a fresh Debian 12 root at $root/src (commit $(git -C "$top" rev-parse --short HEAD))"

started=$(date +%s)
status=0
# The mounts live in a namespace of their own and vanish with it.
unshare --mount --propagation private bash -s -- "$root" "${command[@]}" <<'INNER' || status=$?
set -euo pipefail
root=$1
shift
# The root a mount of its own, so that tests may change mount propagation
# (unshare --propagation) inside it.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin CI=true \
  NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt \
  bash -c 'cd /src && exec "$@"' check-fresh "$@"
INNER
elapsed=$(($(date +%s) - started))

[ "${PYLO_FRESH_KEEP:-0}" = 1 ] || rm -rf "$root"
if [ "$status" -eq 0 ]; then
  echo "check-fresh: passed in $elapsed s"
else
  echo "check-fresh: FAILED with status $status after $elapsed s"
fi
exit "$status"
