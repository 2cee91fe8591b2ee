#!/usr/bin/env bash
# Builds libmodbus as a static archive for the controller build, which links
# its programs statically and for which Debian ships no static libmodbus.
#
#   bash scripts/libmodbus-static.sh [PREFIX]     (default /opt/travix-libmodbus)
#
# The source is Debian's own source package of exactly the version of the
# installed libmodbus-dev (its Debian patches applied by dpkg-source), built
# with the distribution's compiler and default hardening flags (dpkg-buildflags)
# as position independent code. PREFIX receives lib/libmodbus.a, the headers and, in src/,
# the source package's files (.dsc and tarballs): the bundle's source archive
# takes them from there. Done once per version; run again, it does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-/opt/travix-libmodbus}

version=$(dpkg-query -W -f='${source:Version}' libmodbus-dev)
if [ -f "$prefix/lib/libmodbus.a" ] && [ "$(cat "$prefix/VERSION" 2>/dev/null)" = "$version" ]; then
  exit 0
fi

bash scripts/install-packages.sh dpkg-dev gcc make autoconf automake libtool

# apt needs the source entries of the same archive the binaries came from.
if ! grep -rqs '^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >/etc/apt/sources.list.d/travix-src.list
  apt-get -o DPkg::Lock::Timeout=600 update >/dev/null
fi

work=$(mktemp -d /tmp/travix-libmodbus.XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -q "libmodbus=$version" >fetch.log 2>&1) || {
  cat "$work/fetch.log" >&2
  exit 1
}
source_dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libmodbus-*')
build() {
  set -e
  cd "$source_dir"
  # Debian's source has no generated configure script; its build makes one
  # the same way.
  autoreconf -fi
  eval "$(dpkg-buildflags --export=sh)"
  ./configure --prefix="$prefix" --enable-static --disable-shared --with-pic --disable-tests
  make -j"$(nproc)"
  rm -rf "$prefix"
  make install
}
if ! (build) >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log" >&2
  exit 1
fi
mkdir -p "$prefix/src"
find "$work" -maxdepth 1 -type f -name 'libmodbus_*' -exec cp {} "$prefix/src/" \;
echo "$version" >"$prefix/VERSION"
echo "(II) libmodbus $version built as a static archive in $prefix"
