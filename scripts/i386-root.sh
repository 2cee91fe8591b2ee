#!/usr/bin/env bash
# Runs a command inside the project's 32-bit x86 Debian root, as root.
#
#   scripts/i386-root.sh [--runtime DIR] COMMAND...
#
# The controller the programs are made for is 32-bit x86 Linux. Debian's
# development packages of xmlrpc-c for amd64 and i386 cannot be installed side
# by side, so the i386 build gets a Debian root of its own, made with
# debootstrap on first use and kept in .i386/ (git-ignored) for later runs:
#   .i386/base  a bare minimal system, never changed after it was made: it
#               stands for the controller (C and C++ runtime, nothing else);
#   .i386/root  a copy of it with the build tools; scripts/setup.sh run inside
#               it installs the project's packages.
# The working tree's files (tracked and untracked, not ignored) are copied to
# /src in .i386/root, only those that changed, beside the build folders there,
# so rebuilds stay incremental; COMMAND runs there, in /src.
#
# With --runtime DIR, COMMAND runs instead in a throw-away overlay of
# .i386/base in which DIR (a folder of the host) is seen as /run-in; nothing
# written there survives.
#
# Everything runs in private mount and process namespaces: whatever is mounted
# for the root (/proc, a /dev of its own, never the machine's) disappears with
# them, and no process started inside outlives this script.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
cache=$repo/.i386
suite=bookworm
mirror=${TRAVIX_DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/i386-root.sh: must run as root (debootstrap, chroot, mounts)" >&2
  exit 1
fi

if [ "${1:-}" != "--in-namespace" ]; then
  exec unshare --mount --propagation private --pid --fork --kill-child -- \
    bash "$0" --in-namespace "$@"
fi
shift

runtime=""
if [ "${1:-}" = "--runtime" ]; then
  runtime=$(cd "$2" && pwd)
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: scripts/i386-root.sh [--runtime DIR] COMMAND..." >&2; exit 2; }

mounted=()
fresh=""
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[$i]}" 2>/dev/null || true
  done
  [ -z "$fresh" ] || rm -rf "$fresh"
}
trap cleanup EXIT

mount_on() { # mount_on TARGET MOUNT-ARGS...
  local target=$1
  shift
  mount "$@" "$target"
  mounted+=("$target")
}

# Refuses to delete a folder while anything is mounted below it.
remove_tree() {
  if findmnt -rn -o TARGET | grep -q "^$1\(/\|$\)"; then
    echo "scripts/i386-root.sh: $1 still has mounts; not removing it" >&2
    exit 1
  fi
  rm -rf "$1"
}

# A root counts as made only once its marker exists, so an interrupted
# debootstrap or copy is started over rather than used half made.
make_base() {
  [ -f "$cache/base/.travix-base" ] && return
  command -v debootstrap >/dev/null || {
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update
    apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends debootstrap
  }
  remove_tree "$cache/base"
  mkdir -p "$cache"
  echo "(II) debootstrap: i386 $suite (minbase) into .i386/base"
  debootstrap --arch=i386 --variant=minbase "$suite" "$cache/base.new" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || { tail -20 "$cache/debootstrap.log" >&2; exit 1; }
  touch "$cache/base.new/.travix-base"
  mv "$cache/base.new" "$cache/base"
}

make_build_root() {
  [ -f "$cache/root/.travix-root" ] && return
  remove_tree "$cache/root"
  remove_tree "$cache/root.new"
  cp -a "$cache/base" "$cache/root.new"
  rm "$cache/root.new/.travix-base"
  touch "$cache/root.new/.travix-root"
  mv "$cache/root.new" "$cache/root"
}

# Mounts what programs inside need: /proc of this process namespace, and a
# /dev of its own (the usual character devices, a private pty instance, shm).
mount_system() {
  local r=$1
  mount_on "$r/proc" -t proc proc
  mount_on "$r/dev" -t tmpfs -o mode=755,nosuid tmpfs
  local node
  for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
    set -- $node
    mknod -m 666 "$r/dev/$1" c "$2" "$3"
  done
  mkdir "$r/dev/pts" "$r/dev/shm"
  mount_on "$r/dev/pts" -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts
  ln -s pts/ptmx "$r/dev/ptmx"
  mount_on "$r/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev tmpfs
  ln -s /proc/self/fd "$r/dev/fd"
  ln -s /proc/self/fd/0 "$r/dev/stdin"
  ln -s /proc/self/fd/1 "$r/dev/stdout"
  ln -s /proc/self/fd/2 "$r/dev/stderr"
  cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
}

# Runs a command in a prepared root, seen as a 32-bit machine (uname says i686),
# with a clean environment. The live page (cellpage/) and its browser test
# belong to the build machine: TRAVIX_PAGE=off keeps scripts/setup.sh and
# scripts/test.sh from installing Node.js and chromium here.
run_in() {
  local r=$1
  shift
  setarch i686 chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive TRAVIX_PAGE=off ${CI:+CI=$CI} "$@"
}

make_base

if [ -n "$runtime" ]; then
  scratch=$(mktemp -d /tmp/travix-i386-runtime.XXXXXX)
  mounted+=("$scratch") # the tmpfs below, unmounted before the folder goes
  mount -t tmpfs tmpfs "$scratch"
  mkdir "$scratch/upper" "$scratch/work" "$scratch/merged"
  root=$scratch/merged
  mount_on "$root" -t overlay overlay \
    -o "lowerdir=$cache/base,upperdir=$scratch/upper,workdir=$scratch/work"
  mkdir -p "$root/run-in"
  mount_on "$root/run-in" --bind "$runtime"
  mount_system "$root"
  set +e
  run_in "$root" "$@"
  status=$?
  set -e
  cleanup
  mounted=()
  rmdir "$scratch"
  exit $status
fi

make_build_root
root=$cache/root

# The sources: whatever git would see. A file is copied only when its content
# differs from the copy in the root, and then gets the present time, so that
# the incremental build there always sees it changed; files gone from the
# working tree go there too. The build folders stay.
sync_sources() {
  local src=$root/src
  fresh=$(mktemp -d /tmp/travix-i386-src.XXXXXX)
  git ls-files -z --cached --others --exclude-standard |
    xargs -0 -r sh -c 'for f; do [ -f "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf - | tar -C "$fresh" -xf -
  mkdir -p "$src"
  local f
  (cd "$src" && find . \( -path ./build -o -path './build-*' -o -path ./dist \) -prune \
    -o -type f -print0) |
    while IFS= read -r -d '' f; do
      [ -f "$fresh/$f" ] || rm -f "$src/$f"
    done
  (cd "$fresh" && find . -type f -print0) |
    while IFS= read -r -d '' f; do
      if ! cmp -s "$fresh/$f" "$src/$f"; then
        mkdir -p "$(dirname "$src/$f")"
        rm -f "$src/$f"
        cp "$fresh/$f" "$src/$f"
      fi
    done
  rm -rf "$fresh"
  fresh=""
}
sync_sources

# Its own mount point, so that programs inside can make mount namespaces.
mount_on "$root" --bind "$root"
mount_system "$root"
run_in "$root" bash -c 'cd /src && exec "$@"' bash "$@"
