#!/usr/bin/env bash
# Installs every Debian package the build, the service and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-format
  libboost-dev libboost-system-dev libboost-log-dev libboost-filesystem-dev
  libboost-iostreams-dev libboost-thread-dev libboost-date-time-dev
  libboost-program-options-dev libabsl-dev
  nlohmann-json3-dev rapidjson-dev
  libthrift-dev thrift-compiler
  libexpat1-dev libssl-dev zlib1g-dev libdeflate-dev libh2o-evloop-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-thrift ruby-jaeger-client
  iproute2 util-linux procps curl gzip prometheus
  xmlsec1 libxml2-utils openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
