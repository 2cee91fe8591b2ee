#!/usr/bin/env bash
# Sets everything up and runs the system on the simulated cell: travix-cellsim
# (the robot, a V90 and an NT60 on a serial line, a CMMT on 127.0.0.2:502),
# virtual-plc (its /dev/ttyUSB0 is the cell's serial line, in a mount namespace
# of its own) and travix-daemon; then plays the demo (scripts/demo.py), draws
# its picture and leaves the system running for travixctl until Ctrl-C. The
# page server (cellpage/server.py) shows the cell live in a browser meanwhile;
# its address is printed.
#
#   bash scripts/run.sh              the demo, then the system until Ctrl-C
#   bash scripts/run.sh --demo-only  the demo, then everything stops (exit status: the demo's)
#   bash scripts/run.sh --hardware   just virtual-plc and travix-daemon, for a real cell
#   --no-setup                       skip the package and build step
#   --out DIR                        the demo's picture, trace and summary (default build/demo)
#   --bin DIR                        the programs (default build/bin; tests run other builds)
#
# Every output line carries the name of the program that wrote it. Ctrl-C (or
# SIGTERM) stops the demo, travix-daemon, virtual-plc and the cell, one after
# the other, each with its own orderly stop; if one of them ends by itself,
# the others are stopped the same way.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# The Python programs import the harness (tests/travix_harness: the cell's
# control client), the demo and the page's cell state by name.
export PYTHONPATH="$root/tests:$root/scripts:$root/cellpage${PYTHONPATH:+:$PYTHONPATH}"

usage() { echo "usage: bash scripts/run.sh [--hardware | --demo-only] [--no-setup] [--out DIR] [--bin DIR]" >&2; exit 2; }
mode=cell
demo_only=0
setup=1
out=build/demo
bin=$root/build/bin
while [ $# -gt 0 ]; do
  case "$1" in
    --hardware) mode=hardware ;;
    --demo-only) demo_only=1 ;;
    --no-setup) setup=0 ;;
    --out) [ $# -gt 1 ] || usage; out=$2; shift ;;
    --bin) [ $# -gt 1 ] || usage; bin=$(cd "$2" && pwd); shift ;;
    *) usage ;;
  esac
  shift
done
[ "$mode" = cell ] || [ "$demo_only" = 0 ] || usage

if [ "$mode" = cell ] && [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: the simulated cell needs root (a mount namespace for /dev/ttyUSB0, port 502 for the CMMT): sudo bash scripts/run.sh" >&2
  exit 1
fi
if [ "$setup" = 1 ]; then
  bash scripts/setup.sh
  echo "Built build/bin/virtual-plc, build/bin/travix-daemon, build/bin/travix-cellsim and build/bin/travixctl."
fi

# Job control: the programs run in process groups of their own, so that a
# Ctrl-C reaches only this script, which stops them one after the other.
set -m

# Prefixes each line with the program's name; keeps running through Ctrl-C so
# that the programs' last lines still come through.
mark() {
  trap '' INT
  exec sed -u "s/^/[$1] /"
}

# Started programs, in order; stopped in reverse order.
pids=()
# The markers of each program's output, by the program's pid.
declare -A markers=()

# Starts a program in the background, each line of its output marked with its
# name. The markers are this script's own children, so that stopping can wait
# until a program's last lines are through before the next program stops.
start() {
  local name=$1 out err m1 m2
  shift
  exec {out}> >(mark "$name")
  m1=$!
  exec {err}> >(mark "$name" >&2)
  m2=$!
  "$@" >&"$out" 2>&"$err" {out}>&- {err}>&- &
  pids+=($!)
  markers[$!]="$m1 $m2"
  exec {out}>&- {err}>&-
}
work=""
stopped=0
stop_all() {
  [ "$stopped" = 0 ] || return 0
  stopped=1
  trap '' INT TERM
  local i
  # SIGTERM, not SIGINT: a program started from a script in the background
  # has SIGINT ignored for good, and would never stop.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
    # shellcheck disable=SC2086 # two pids
    [ -z "${markers[${pids[i]}]:-}" ] || wait ${markers[${pids[i]}]} 2>/dev/null || true
  done
  [ -z "$work" ] || rm -rf "$work"
}
trap 'stop_all' EXIT

if [ "$mode" = hardware ]; then
  start virtual-plc "$bin/virtual-plc"
  start travix-daemon "$bin/travix-daemon"
else
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  work=$(mktemp -d "${TMPDIR:-/tmp}/travix-run.XXXXXX")
  start travix-cellsim "$bin/travix-cellsim" --no-stdin --control "$work/cell.sock" --trace "$out/trace.txt"
  pty=$(python3 scripts/demo.py drives "$work/cell.sock")
  # virtual-plc opens /dev/ttyUSB0: in its own mount namespace that is the cell's line.
  start virtual-plc unshare --mount bash scripts/private-dev.sh "$work" "$pty" "$bin/virtual-plc"
  start travix-daemon "$bin/travix-daemon"
  # The cell live in a browser: reads the cell, moves drives only through travix-daemon.
  start travix-cellpage python3 cellpage/server.py --cell "$work/cell.sock" --url-file "$work/page.url"
  programs=("${pids[@]}")

  python3 scripts/demo.py run "$work/cell.sock" "$out" &
  demo=$!
  pids+=("$demo")
  trap ':' INT TERM
  status=0
  wait "$demo" || status=$?
  trap '' INT TERM
  if [ "$status" -le 128 ]; then
    pids=("${programs[@]}") # the demo is over
  fi
  if [ "$status" -gt 128 ] || ! kill -0 "${programs[@]}" 2>/dev/null; then
    # Interrupted, or a program ended by itself.
    exit "$([ "$status" -gt 128 ] && echo 130 || echo 1)"
  fi
  if [ "$demo_only" = 1 ]; then
    exit "$status"
  fi
  cat <<EOF
[run] The system keeps running on the simulated cell.
[run] The cell live in a browser: $(cat "$work/page.url" 2>/dev/null || echo "(the page server did not start)")
[run] In another terminal:
[run]   build/bin/travixctl watch --slot 0
[run]   build/bin/travixctl call drive_MoveAbsolute 0 0 0.5 0.2 0.5 0.5
[run]   PYTHONPATH=tests python3 scripts/demo.py cell $work/cell.sock robot safeguard-stop   (the cell; "help" lists its commands)
[run] Ctrl-C stops everything.
EOF
fi

trap ':' INT TERM
# Until Ctrl-C, or until one of the programs ends by itself.
wait -n "${pids[@]}" || true
