#!/usr/bin/env bash
# Installs the Debian packages the project needs, in three lists:
#   scripts/install-deps.sh            building and running the service
#                                      (scripts/run.sh)
#   scripts/install-deps.sh --package  and making its Debian package
#                                      (scripts/package.sh)
#   scripts/install-deps.sh --tests    and everything the tests run
#                                      (scripts/test.sh; implies --package)
# With --list it prints the chosen list's packages, one a line, and installs
# nothing (the README test holds the examples to the run list with it).
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

package=0
tests=0
list=0
for arg in "$@"; do
  case $arg in
  --package) package=1 ;;
  --tests) package=1 tests=1 ;;
  --list) list=1 ;;
  *)
    echo "usage: install-deps.sh [--package] [--tests] [--list]" >&2
    exit 2
    ;;
  esac
done

# The release build (GCC) and the service's libraries.
packages=(
  build-essential cmake ninja-build pkg-config python3
  # The bindings generator writes its code in the project's format.
  clang-format
  libboost-dev libboost-system-dev libboost-log-dev libboost-filesystem-dev
  libboost-iostreams-dev libboost-thread-dev libboost-date-time-dev
  libabsl-dev nlohmann-json3-dev rapidjson-dev
  libthrift-dev thrift-compiler libprotobuf-dev protobuf-compiler
  # The OTLP/gRPC door (otlp_grpc/): HTTP/2 by nghttp2.
  libnghttp2-dev
  # The forwarder's way out to a tracing backend (forward/): OTLP over
  # HTTP/1.1 and HTTP/2 (nghttp2 under it), with OpenSSL's TLS.
  libcurl4-openssl-dev
  libexpat1-dev libssl-dev zlib1g-dev libdeflate-dev libh2o-evloop-dev libsystemd-dev
  # The forwarder's request gzip: ISA-L's igzip.
  libisal-dev
  # The README's examples call the service and read its answers with these.
  curl jq
)
if [ "$package" = 1 ]; then
  # dpkg-shlibdeps and the package's configuration edit (the changelog's
  # date comes from git where there is a clone, from the clock otherwise).
  packages+=(dpkg-dev)
fi
if [ "$tests" = 1 ]; then
  packages+=(
    clang libclang-rt-14-dev lld
    libboost-program-options-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    # The gRPC library's client, as exporters use it, for the OTLP/gRPC
    # door's tests and benchmark (nothing shipped links it).
    libgrpc++-dev
    # python3-thrift imports six without depending on it.
    python3-thrift python3-six ruby-jaeger-client
    # Debian's Zipkin client with its own HTTP transport, for the Zipkin door.
    python3-aiozipkin
    git iproute2 util-linux procps prometheus
    xmlsec1 libxml2-utils openssl
    lintian systemd adduser init-system-helpers
    # The package test's loader of the unit's system call filter.
    python3-seccomp
  )
  # node and npm run the test clients from the npm registry. A machine may
  # have them from elsewhere (a nodejs package that bundles npm conflicts with
  # Debian's npm), so Debian's are installed only where the commands are missing.
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

if [ "$list" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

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
