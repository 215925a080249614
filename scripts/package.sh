#!/usr/bin/env bash
# Builds what the package holds in the release build (build/release, as
# scripts/run.sh does; nothing to do when it is up to date) and writes the
# Debian package
#   build/package/pylo_<version>_<arch>.deb
# with dpkg-deb: what the build installs (cmake --install of the component
# "pylo" under /usr, stripped: /usr/sbin/pylo, /usr/bin/pylo-cli, the API
# metadata files in /usr/lib/morvex-pylo/metadata and postinst's
# /usr/lib/morvex-pylo/pylo-adopt-config), the default configuration in
# /usr/share/pylo/config.json (postinst copies it to
# /etc/morvex-pylo/config.json where no configuration is), the systemd unit
# and the README with its references (docs/) in /usr/share/doc/pylo. Its dependencies are the runtime
# libraries' packages, as dpkg-shlibdeps finds them.
#
# PYLO_PACKAGE_SKIP_BUILD=1 uses the build as it is (it must hold everything);
# PYLO_PACKAGE_BUILD=DIR packages another build folder than build/release.
set -euo pipefail
umask 022
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
release=${PYLO_PACKAGE_BUILD:-build/release}
# Named one by one: a generator's list of targets need not name executables
# (Ninja's "help" does not), and the default target may be narrowed one day.
targets=(pylo pylo-cli pylo-adopt-config pylo_metadata_files)
if [ "${PYLO_PACKAGE_SKIP_BUILD:-}" != 1 ]; then
  bash scripts/install-deps.sh --package >&2
  # Its output goes to standard error: standard output names the package only.
  bash scripts/build-release.sh "$release" --target "${targets[@]}" >&2
fi
for file in pylo pylo-cli pylo-adopt-config; do
  [ -x "$release/$file" ] || { echo "package.sh: no $release/$file" >&2; exit 1; }
done
for name in pylo_api_metadata.json pylo_stats_api_metadata.json; do
  [ -s "$release/metadata/$name" ] || { echo "package.sh: no $release/metadata/$name" >&2; exit 1; }
done

# "pylo 1.0.0+g0123456789 (build 679)" -> 1.0.0.679+g0123456789-1: the build
# number (the commits since the last tag, cmake/Version.cmake) sorts as the
# last part of the version, so a newer commit is a newer package; the commit
# follows it, telling apart builds of two branches with as many commits. A
# build without git: "pylo 1.0.0 (build 17)" -> 1.0.0.17-1. The package's
# own revision is 1.
read -r _ upstream _ build <<<"$("$release/pylo" --version)"
build=${build%)}
base=${upstream%%+*}
version="$base.$build${upstream#"$base"}-1"
arch=$(dpkg --print-architecture)

out=build/package
stage="$out/stage"
rm -rf "$stage"
mkdir -p "$stage/DEBIAN"
# The build's own install rules place the binaries and the metadata files,
# so that the package and any other install share one layout.
DESTDIR="$top/$stage" cmake --install "$release" --prefix /usr --component pylo --strip >&2
# The package's configuration is the default one with the local API socket
# open to the administrators' group that postinst makes. It is no conffile:
# a configuration already there (one scripts/run.sh wrote, say) is the
# administrator's and is kept without a question, which a conffile would ask
# on a terminal and fail on without one.
install -d -m 0755 "$stage/usr/share/pylo"
jq '.localApi.group = "pylo-admin"' config/config.json >"$stage/usr/share/pylo/config.json"
chmod 0644 "$stage/usr/share/pylo/config.json"
install -D -m 0644 packaging/pylo.service "$stage/lib/systemd/system/pylo.service"
doc="$stage/usr/share/doc/pylo"
install -D -m 0644 README.md "$doc/README.md"
# The references beside it, so the README's links to docs/ hold there too.
install -d -m 0755 "$doc/docs"
install -m 0644 docs/*.md "$doc/docs/"
install -m 0644 packaging/debian/copyright "$doc/copyright"
# The package's own changelog entry, dated by the last commit (or now).
date=$(git -C "$top" log -1 --format=%aD 2>/dev/null || date -R)
printf 'pylo (%s) unstable; urgency=medium\n\n  * Build %s.\n\n -- Pylo Developers <pylo-dev@morvex.example>  %s\n' \
  "$version" "$build" "$date" | gzip -9n >"$doc/changelog.Debian.gz"
chmod 0644 "$doc/changelog.Debian.gz"

for script in postinst prerm postrm; do
  install -m 0755 "packaging/debian/$script" "$stage/DEBIAN/$script"
done

# dpkg-shlibdeps reads debian/control from its working folder.
shlibs="$out/shlibs"
rm -rf "$shlibs"
mkdir -p "$shlibs/debian"
printf 'Source: pylo\n\nPackage: pylo\nArchitecture: any\n' >"$shlibs/debian/control"
binaries=("$top/$stage/usr/sbin/pylo" "$top/$stage/usr/bin/pylo-cli"
  "$top/$stage/usr/lib/morvex-pylo/pylo-adopt-config")
depends=$(cd "$shlibs" && dpkg-shlibdeps -O "${binaries[@]}" | sed -n 's/^shlibs:Depends=//p')
# The forwarder loads libcurl when it first sends (forward/CurlLibrary.cpp),
# so no binary names it; 7.68 has every function it calls.
depends="$depends, libcurl4 (>= 7.68.0)"
rm -rf "$shlibs"

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s/@DEPENDS@/$depends/" packaging/debian/control.in >"$stage/DEBIAN/control"
(cd "$stage" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z |
  xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$stage/DEBIAN/md5sums" "$stage/DEBIAN/control"

deb="$out/pylo_${version}_${arch}.deb"
rm -f "$deb"
dpkg-deb --root-owner-group -Zgzip --build "$stage" "$deb" >/dev/null
rm -rf "$stage"
echo "$deb"
