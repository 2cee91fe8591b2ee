#!/usr/bin/env bash
# Runs a command in a fresh network namespace of its own: loopback up, plus a
# veth pair (tvx0 10.213.0.1/24, tvx1 10.213.0.2/24) and a default route over
# tvx0 so that broadcasts have somewhere to go. None of it reaches the machine's
# own network; the namespace disappears with the command. Every test of the
# suite runs like this, so the programs' fixed ports never collide.
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net -- bash "$0" --inside "$@"
  else
    exec unshare --map-root-user --net -- bash "$0" --inside "$@"
  fi
fi
shift
ip link set lo up
ip link add tvx0 type veth peer name tvx1
ip addr add 10.213.0.1/24 dev tvx0
ip addr add 10.213.0.2/24 dev tvx1
ip link set tvx0 up
ip link set tvx1 up
ip route add default dev tvx0
exec "$@"
