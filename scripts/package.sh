#!/usr/bin/env bash
# Builds the release bundle for the robot controller (32-bit x86 Linux):
#   dist/travix-<version>-i386.tar.gz          the programs, start-up script, INSTALL, licences
#   dist/travix-<version>-i386-sources.tar     the corresponding sources (see INSTALL)
# travix-daemon and virtual-plc are fully static programs built in the
# project's i386 Debian root (scripts/i386-root.sh): they need no file of the
# controller's system. Then checks the bundle (scripts/check-bundle.py): both
# programs run in an empty root holding only the unpacked bundle, move drives
# of the simulated cell and stop in order. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^project(travix VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
name=travix-$version-i386

# The Debian packages whose static archives the programs carry, each with the
# licence its copyright file gives.
linked_packages=(libc6-dev libstdc++-12-dev libgcc-12-dev libxmlrpc-c++8-dev libxmlrpc-core-c3-dev)
# Of those, the LGPL ones, whose source goes into the source archive (libmodbus
# is built from its source package by scripts/libmodbus-static.sh).
lgpl_sources=(glibc)
modbus_prefix=/opt/travix-libmodbus

# Copies a Debian copyright file and every common licence text it refers to.
copy_licence() { # copy_licence NAME COPYRIGHT-FILE DEST
  cp -L "$2" "$3/$1"
  local text
  for text in $(grep -o '/usr/share/common-licenses/[A-Za-z0-9.-]*[A-Za-z0-9]' "$2" | sort -u); do
    [ -e "$text" ] || continue
    mkdir -p "$3/common-licenses"
    cp -L "$text" "$3/common-licenses/"
  done
}

# Inside the i386 root, in /src: the build of scripts/setup.sh (static on
# i386), assembled into dist/.
assemble() {
  cmake --build build -j2 --target travix-daemon virtual-plc
  local stage
  stage=$(mktemp -d)
  local top=$stage/$name
  cmake --install build --prefix "$top" --strip >/dev/null
  install -m 755 scripts/travix-service.sh "$top/bin/travix-service"

  local program
  for program in "$top"/bin/travix-daemon "$top"/bin/virtual-plc; do
    if readelf -d "$program" 2>/dev/null | grep -q NEEDED || readelf -l "$program" | grep -q INTERP; then
      echo "package.sh: $program is not fully static" >&2
      exit 1
    fi
  done
  # The oldest kernel the C library accepts, from the programs' ABI note.
  local kernel
  kernel=$(readelf -n "$top/bin/virtual-plc" | sed -n 's/.*OS: Linux, ABI: \([0-9.]*\).*/\1/p')

  mkdir "$top/licenses"
  local package versions=""
  for package in "${linked_packages[@]}"; do
    copy_licence "$package" "/usr/share/doc/$package/copyright" "$top/licenses"
    versions+="    $package $(dpkg-query -W -f='${Version}' "$package")"$'\n'
  done
  local modbus_version
  modbus_version=$(cat "$modbus_prefix/VERSION")
  versions+="    libmodbus $modbus_version (built from its source package)"$'\n'
  tar -xOzf "$modbus_prefix"/src/libmodbus_*.orig.tar.gz --wildcards '*/COPYING.LESSER' \
    >"$top/licenses/libmodbus"

  cat >"$top/install.sh" <<'EOF'
#!/bin/sh
# Installs Travix under one folder (default /opt/travix): the programs and the
# start-up script in bin/. Run as a user that may write there.
set -e
prefix=${1:-/opt/travix}
here=$(cd "$(dirname "$0")" && pwd)
if [ -r /proc/cpuinfo ] && ! grep -qw sse2 /proc/cpuinfo; then
  echo "install.sh: this CPU has no SSE2, which the programs need" >&2
  exit 1
fi
need=@KERNEL@
have=$(uname -r | sed 's/^\([0-9.]*\).*/\1/')
older=$(printf '%s\n%s\n' "$need" "$have" | sort -t . -k1,1n -k2,2n -k3,3n | head -1)
if [ "$older" != "$need" ]; then
  echo "install.sh: the programs need Linux $need or newer; this system runs $have" >&2
  exit 1
fi
mkdir -p "$prefix/bin" "$prefix/licenses"
cp "$here"/bin/* "$prefix/bin/"
cp -R "$here"/licenses/* "$prefix/licenses/"
cp "$here/INSTALL" "$prefix/"
echo "Travix installed in $prefix: start it with $prefix/bin/travix-service"
EOF
  sed -i "s/@KERNEL@/$kernel/" "$top/install.sh"
  chmod 755 "$top/install.sh"

  cat >"$top/INSTALL" <<EOF
Travix $version for the robot controller (32-bit x86 Linux)

What the controller must have
  - Linux $kernel or newer (the oldest kernel the programs' C library accepts)
  - an x86 CPU with SSE2 (every x86 CPU since 2001)
  Nothing else: travix-daemon and virtual-plc are fully static programs. They
  load no library and read no file of the system to start; whatever C
  library, libraries or configuration the controller has does not matter.

Installing
  sh install.sh [FOLDER]      (default /opt/travix; as root for /opt)
  Copies bin/, licenses/ and this text there. To remove: delete the folder.
  The bundle can also run from where it was unpacked.

Starting: bin/travix-service
  The start-up script for the controller's service manager (POSIX sh; runs
  under dash, busybox sh and bash). It starts virtual-plc (the drive PLC on
  127.0.0.1:44331; reaches the serial drives through /dev/ttyUSB0), waits
  until it listens, starts travix-daemon (the XML-RPC server on
  127.0.0.1:44332 for the teach-pendant plug-in; reads the robot state from
  127.0.0.1:30004), and stays in the foreground.
  - SIGTERM or SIGINT stops both in order, travix-daemon first, each with its
    own orderly stop (virtual-plc stops every drive); the script exits 0.
  - When either program ends by itself, the script stops the other and exits
    1: let the service manager restart it.
  With systemd, a unit such as:
    [Service]
    ExecStart=/opt/travix/bin/travix-service
    KillMode=mixed
    Restart=on-failure
  (KillMode=mixed sends SIGTERM to the script alone, which stops the programs
  in order.) With an init script or a supervisor: run it in the foreground
  and stop it with SIGTERM. By hand: /opt/travix/bin/travix-service, Ctrl-C.
  Each program also stops in order on SIGTERM or SIGINT sent to it alone.

Where the output goes
  Both programs' output comes out of travix-service: information lines,
  "(II) ...", on its standard output; error messages on its standard error
  and, when the system has a system log at /dev/log, also there (facility
  user, priority error, as "error: (EE) ..."). The service manager decides
  where standard output and error go (the journal, a log file). Nothing else
  is written anywhere.

What the programs use of the system, and what happens without it
  /dev/ttyUSB0        virtual-plc's serial line to the V90 and NT60 drives;
                      without it those drives are in communication error
                      (answer -25, "(EE)" lines) and virtual-plc keeps
                      trying to open it.
  /dev/log            the system log; without it error messages go to
                      standard error only (a line at start says so).
  /etc/localtime      the system log's time stamps; without it they are UTC.
  /sys/class/net/eth0/address
                      the MAC address the PLC device reports; without it the
                      request answers "ERROR_1" with a line on standard error.
  /proc, /sys         the C library reads the number of processors there
                      for its memory allocator; without them it works alike.
  No name resolution: every address is given as a number and is read as
  one; no /etc/hosts, /etc/resolv.conf or /etc/nsswitch.conf is read.
  TCP ports 44331 and 44332 on 127.0.0.1 (listening), 127.0.0.1:30004 (the
  robot's RTDE interface), the CMMT drives' Modbus TCP port 502, and UDP
  broadcasts for the network scan.

Licences and sources
  licenses/ holds the licence of every library built into the programs:
$versions
  with the common licence texts they refer to. Two of them, the GNU C
  Library and libmodbus, are under the GNU Lesser General Public License,
  which gives you the right to change them and to link the programs again
  with your changed version. travix-$version-i386-sources.tar, published
  beside this bundle, holds for that the exact sources of this build:
  Travix's own source with the build scripts, and the Debian source packages
  of glibc and libmodbus that were built into it. Its README says how to
  build the programs again with a changed library.
EOF

  echo "(II) $name: static programs for Linux $kernel or newer"
  mkdir -p dist
  tar -C "$stage" --owner=0 --group=0 --numeric-owner --sort=name \
    -cf - "$name" | gzip -9n >"dist/$name.tar.gz"
  rm -rf "$stage"

  sources "$version"
}

# Inside the i386 root: the corresponding sources, beside the bundle.
sources() { # sources VERSION
  local stage
  stage=$(mktemp -d)
  local top=$stage/$name-sources
  mkdir -p "$top/debian"
  tar --exclude=./build --exclude='./build-*' --exclude=./dist --exclude=./.i386 \
    -cf - . | tar -C "$top" --one-top-level="travix-$1" -xf -
  cp "$modbus_prefix"/src/* "$top/debian/"
  local package
  for package in "${lgpl_sources[@]}"; do
    local binary=libc6-dev
    (cd "$top/debian" && apt-get source -q --download-only \
      "$package=$(dpkg-query -W -f='${source:Version}' "$binary")" >/dev/null 2>&1) || {
      echo "package.sh: the source of $package could not be fetched" >&2
      exit 1
    }
  done
  cat >"$top/README" <<EOF
The corresponding sources of travix-$1-i386.tar.gz

  travix-$1/   Travix's own source, with its build scripts
  debian/      the Debian source packages built into the programs:
$(cd "$top/debian" && ls ./*.dsc | sed 's|^\./|                 |')

To link the programs again with a changed glibc or libmodbus, on Debian 12
for i386 (or in the i386 root that travix-$1/scripts/i386-root.sh makes):
  1. Unpack a source package: dpkg-source -x debian/<name>.dsc; change it.
  2. libmodbus: build and install it as a static archive, as
     travix-$1/scripts/libmodbus-static.sh does, into a folder of your
     choice. glibc: build and install it as its own documentation says.
  3. Build Travix against them:
       cmake -S travix-$1 -B build -DTRAVIX_STATIC=ON \\
             -DTRAVIX_MODBUS_STATIC_PREFIX=<your libmodbus folder> \\
             -DCMAKE_EXE_LINKER_FLAGS="-L<your glibc's lib folder>"
       cmake --build build --target travix-daemon virtual-plc
EOF
  tar -C "$stage" --owner=0 --group=0 --numeric-owner --sort=name \
    -cf "dist/$name-sources.tar" "$name-sources"
  rm -rf "$stage"
}

if [ "${1:-}" = "--in-root" ]; then
  bash scripts/setup.sh >/dev/null # the project's packages and the build
  rm -rf dist
  assemble
  exit 0
fi

bash scripts/i386-root.sh bash scripts/package.sh --in-root
mkdir -p dist
cp ".i386/root/src/dist/$name.tar.gz" ".i386/root/src/dist/$name-sources.tar" dist/
echo "(II) dist/$name.tar.gz: $(stat -c %s "dist/$name.tar.gz") bytes"
echo "(II) dist/$name-sources.tar: $(stat -c %s "dist/$name-sources.tar") bytes"
# The source archive holds what INSTALL promises.
contents=$(tar -tf "dist/$name-sources.tar")
for expected in "travix-$version/CMakeLists.txt" "debian/glibc_.*\.dsc" "debian/libmodbus_.*\.dsc"; do
  grep -q "^$name-sources/$expected\$" <<<"$contents" || {
    echo "package.sh: $expected is missing from $name-sources.tar" >&2
    exit 1
  }
done
# The bundle check's peer, the simulated cell, comes from the build machine's build.
[ -x build/bin/travix-cellsim ] || bash scripts/setup.sh
cmake --build build --target travix-cellsim >/dev/null
bash scripts/in-netns.sh env PYTHONPATH="$PWD/tests" python3 scripts/check-bundle.py "dist/$name.tar.gz"
