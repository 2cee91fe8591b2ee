#!/usr/bin/env bash
# Builds the release bundle for the robot controller (32-bit x86 Linux):
#   dist/travix-<version>-i386.tar.gz
# with travix-daemon and virtual-plc built in the project's i386 Debian root
# (scripts/i386-root.sh), every library they need beyond the C library, an
# install script and INSTALL. Then checks the bundle as a controller would
# get it (scripts/check-bundle.py): unpacked into a new folder of a bare i386
# system, installed, both programs started, and travix-daemon answering an
# XML-RPC call with virtual-plc's device name. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^project(travix VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
name=travix-$version-i386

# Inside the i386 root, in /src: build and assemble dist/$name.tar.gz.
assemble() {
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON >/dev/null
  cmake --build build-release -j2
  local stage
  stage=$(mktemp -d)
  local top=$stage/$name
  cmake --install build-release --prefix "$top" --strip >/dev/null

  # Every library the programs load, except the C library's own files: the
  # controller's libstdc++ and the rest may be older or missing.
  mkdir "$top/lib"
  local glibc_files
  glibc_files=$(dpkg -L libc6:i386 | sed -n 's|.*/\([^/]*\.so[^/]*\)$|\1|p' | sort -u)
  local lib path
  # Each with its package's copyright and licence text.
  mkdir "$top/licenses"
  local real package
  while read -r lib path; do
    if ! grep -qxF "$lib" <<<"$glibc_files"; then
      cp -L "$path" "$top/lib/$lib"
      chmod 644 "$top/lib/$lib"
      real=$(readlink -f "$path")
      package=$(dpkg -S "$real" 2>/dev/null || dpkg -S "${real#/usr}")
      package=${package%%:*}
      cp -L "/usr/share/doc/$package/copyright" "$top/licenses/$package"
    fi
  done < <(ldd "$top"/bin/* | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}' | sort -u)

  # The oldest C library that has every symbol version the files ask for.
  local glibc
  glibc=$(objdump -p "$top"/bin/* "$top"/lib/* | grep -o 'GLIBC_[0-9][0-9.]*' |
    sed 's/GLIBC_//' | sort -uV | tail -1)
  local libs
  libs=$(cd "$top/lib" && ls | sed 's/^/    /')

  cat >"$top/install.sh" <<'EOF'
#!/bin/sh
# Installs Travix under one folder (default /opt/travix): the programs in bin/,
# the libraries they need in lib/. Run as a user that may write there.
set -e
prefix=${1:-/opt/travix}
here=$(cd "$(dirname "$0")" && pwd)
if [ -r /proc/cpuinfo ] && ! grep -qw sse2 /proc/cpuinfo; then
  echo "install.sh: this CPU has no SSE2, which the programs need" >&2
  exit 1
fi
need=@GLIBC@
have=$(getconf GNU_LIBC_VERSION 2>/dev/null | sed 's/^glibc //') || have=""
older=$(printf '%s\n%s\n' "$need" "$have" | sort -V 2>/dev/null | head -1) || older=""
if [ -n "$have" ] && [ -n "$older" ] && [ "$older" != "$need" ]; then
  echo "install.sh: the programs need glibc $need or newer; this system has $have" >&2
  exit 1
fi
mkdir -p "$prefix/bin" "$prefix/lib"
cp "$here"/lib/* "$prefix/lib/"
cp "$here"/bin/* "$prefix/bin/"
mkdir -p "$prefix/licenses"
cp "$here"/licenses/* "$prefix/licenses/"
cp "$here/INSTALL" "$prefix/"
echo "Travix installed in $prefix: $prefix/bin/travix-daemon, $prefix/bin/virtual-plc"
EOF
  sed -i "s/@GLIBC@/$glibc/" "$top/install.sh"
  chmod 755 "$top/install.sh"

  cat >"$top/INSTALL" <<EOF
Travix $version for the robot controller (32-bit x86 Linux)

What the controller's system must have
  - glibc $glibc or newer (the newest symbol version the programs and their
    libraries ask for); check with: getconf GNU_LIBC_VERSION
  - an x86 CPU with SSE2 (every x86 CPU since 2001)
  Everything else comes in lib/: the programs find it there by a run path
  relative to their own place (\$ORIGIN/../lib), whatever the system has:
$libs
  Their copyright and licence texts are in licenses/, one per Debian package.

Installing
  sh install.sh [FOLDER]      (default /opt/travix; as root for /opt)
  Copies bin/, lib/, licenses/ and this text there. To remove: delete the folder.

Starting
  Both programs take no arguments and read no configuration. Start
  virtual-plc (the drive PLC on TCP port 44331; reaches the serial drives
  through /dev/ttyUSB0) and travix-daemon (the XML-RPC server on TCP port
  44332 for the teach-pendant plug-in; reads the robot state from
  127.0.0.1:30004):
    set -m    # in a script: keeps SIGINT for the background programs
    /opt/travix/bin/virtual-plc   >>/var/log/virtual-plc.log   2>&1 &
    /opt/travix/bin/travix-daemon >>/var/log/travix-daemon.log 2>&1 &
  Stop each with SIGINT (kill -INT PID): it finishes in order and exits
  with status 0. A program started with SIGINT ignored keeps ignoring it,
  and a shell script without "set -m" starts its background jobs so.

Where the output goes
  Information lines, "(II) ...", go to standard output; error messages go
  to standard error and also to the system log (facility user, priority
  error, as "error: (EE) ..."). Nothing else is written anywhere.
EOF

  echo "(II) $name: needs glibc $glibc or newer; bundled libraries:" $(ls "$top/lib")
  mkdir -p dist
  tar -C "$stage" --owner=0 --group=0 --numeric-owner --sort=name \
    -czf "dist/$name.tar.gz" "$name"
  rm -rf "$stage"
}

if [ "${1:-}" = "--in-root" ]; then
  bash scripts/setup.sh >/dev/null # the project's packages
  assemble
  exit 0
fi

bash scripts/i386-root.sh bash scripts/package.sh --in-root
mkdir -p dist
cp ".i386/root/src/dist/$name.tar.gz" dist/
echo "(II) dist/$name.tar.gz: $(stat -c %s "dist/$name.tar.gz") bytes"
bash scripts/in-netns.sh python3 scripts/check-bundle.py "dist/$name.tar.gz"
