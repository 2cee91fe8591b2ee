#!/usr/bin/env bash
# Sets everything up and runs the system: virtual-plc and travix-daemon side by
# side. Every output line is marked with the program that wrote it. Ctrl-C (or
# SIGTERM) stops travix-daemon first, then virtual-plc, each with its own
# orderly stop.
set -euo pipefail
cd "$(dirname "$0")/.."

# --hardware: just the two programs, for a real cell. Without it the system is
# meant to run on the simulated cell (build/bin/travix-cellsim); until that is
# wired in, both start the two programs alone.
mode=cell
case "${1:-}" in
  --hardware) mode=hardware ;;
  "") ;;
  *) echo "usage: bash scripts/run.sh [--hardware]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
echo "Built build/bin/virtual-plc and build/bin/travix-daemon."

# Job control: the programs run in process groups of their own, so that a
# Ctrl-C reaches only this script, which stops them one after the other.
set -m

# Prefixes each line with the program's name; keeps running through Ctrl-C so
# that the programs' last lines still come through.
mark() {
  trap '' INT
  exec sed -u "s/^/[$1] /"
}

if [ "$mode" = cell ]; then
  : # the simulated cell starts here, before the two programs
fi

build/bin/virtual-plc > >(mark virtual-plc) 2> >(mark virtual-plc >&2) &
plc=$!
build/bin/travix-daemon > >(mark travix-daemon) 2> >(mark travix-daemon >&2) &
daemon=$!

trap ':' INT TERM
# Until Ctrl-C, or until one of the programs ends by itself.
wait -n "$plc" "$daemon" || true
trap '' INT TERM

for pid in "$daemon" "$plc"; do
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
# Let the markers pass on the last lines.
sleep 0.2
