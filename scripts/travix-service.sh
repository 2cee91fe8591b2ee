#!/bin/sh
# travix-service: runs Travix on the robot controller as one service.
#
#   travix-service [FOLDER]    FOLDER holds virtual-plc and travix-daemon
#                              (default: the folder of this script)
#
# Starts virtual-plc, waits until it listens on 127.0.0.1:44331, starts
# travix-daemon, and stays in the foreground with both programs' output on its
# own standard output and error. SIGTERM or SIGINT stops both in order, the
# daemon first, each with its own orderly stop, and the script exits 0. When
# either program ends by itself, the other is stopped the same way and the
# script exits 1, so that the service manager restarts the pair.
#
# POSIX sh only: runs under dash, busybox sh and bash.

bin=${1:-$(dirname "$0")}
plc_port_hex=AD2B  # 44331, as /proc/net/tcp writes it
start_limit=30     # seconds virtual-plc may take to listen

say() { echo "travix-service: $*" >&2; }

for program in virtual-plc travix-daemon; do
  if [ ! -x "$bin/$program" ]; then
    say "$bin/$program is missing or not executable"
    exit 1
  fi
done

# Runs a program in a subshell that forwards SIGTERM to it and, once the
# program has ended for whatever reason, tells this script with SIGUSR1. The
# programs get SIGINT ignored: a Ctrl-C on a terminal reaches the whole
# process group, and only this script may turn it into the ordered stop.
main=$$
start() { # start NAME
  (
    child=""
    term=""
    trap 'term=1; [ -z "$child" ] || kill -s TERM "$child" 2>/dev/null' TERM
    trap '' INT
    "$bin/$1" &
    child=$!
    [ -z "$term" ] || kill -s TERM "$child" 2>/dev/null
    wait "$child"
    status=$?
    # A trapped SIGTERM ends the wait early; wait again for the program's end.
    while kill -0 "$child" 2>/dev/null; do
      wait "$child"
      status=$?
    done
    say "$1 ended with status $status"
    kill -s USR1 "$main" 2>/dev/null
    exit "$status"
  ) &
}

plc=""
daemon=""
# Stops the daemon, then virtual-plc; each wrapper waits for its program.
stop_all() {
  trap '' INT TERM USR1
  for wrapper in $daemon $plc; do
    kill -s TERM "$wrapper" 2>/dev/null
    wait "$wrapper"
  done
}
trap 'say "stopping"; stop_all; exit 0' INT TERM
trap 'say "a program ended by itself; stopping the other"; stop_all; exit 1' USR1

listening() {
  grep -q "^ *[0-9]*: 0100007F:$plc_port_hex 00000000:0000 0A " /proc/net/tcp 2>/dev/null
}

start virtual-plc
plc=$!
# Until virtual-plc listens (or it ends, which its wrapper reports).
waited=0
until listening; do
  if [ ! -r /proc/net/tcp ]; then
    say "/proc/net/tcp cannot be read; starting travix-daemon without waiting for virtual-plc"
    break
  fi
  if [ "$waited" -ge $((start_limit * 10)) ]; then
    say "virtual-plc does not listen on 127.0.0.1:44331 after $start_limit s"
    stop_all
    exit 1
  fi
  sleep 0.1 2>/dev/null || sleep 1
  waited=$((waited + 1))
done

start travix-daemon
daemon=$!

# Returns at once when a trapped signal arrives (its trap ends the script) or
# when every child has ended without one.
wait
say "the programs ended"
stop_all
exit 1
