#!/usr/bin/env bash
# Installs every Debian package the build, the service and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-format lld
  libboost-dev libboost-system-dev libboost-log-dev libboost-filesystem-dev
  libboost-iostreams-dev libboost-thread-dev libboost-date-time-dev
  libboost-program-options-dev libabsl-dev
  nlohmann-json3-dev rapidjson-dev
  libthrift-dev thrift-compiler libprotobuf-dev protobuf-compiler
  libexpat1-dev libssl-dev zlib1g-dev libdeflate-dev libh2o-evloop-dev libsystemd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # python3-thrift imports six without depending on it.
  python3 python3-thrift python3-six ruby-jaeger-client
  iproute2 util-linux procps curl gzip prometheus
  xmlsec1 libxml2-utils openssl jq
  dpkg-dev lintian systemd adduser init-system-helpers
)

# node and npm run the test clients from the npm registry. A machine may
# have them from elsewhere (a nodejs package that bundles npm conflicts with
# Debian's npm), so Debian's are installed only where the commands are missing.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  # Waits for another apt run (an unattended upgrade, say) instead of failing.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  # Unpacking without a sync per file (a fresh install spent almost half its
  # time in system calls); a machine that stops mid-install installs again.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-unsafe-io \
    install -y -q --no-install-recommends "${missing[@]}"
fi
