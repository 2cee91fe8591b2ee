#!/usr/bin/env python3
"""Checks a release bundle (scripts/package.sh) as a controller would get it.

    python3 scripts/check-bundle.py dist/travix-<version>-i386.tar.gz

The bundle is unpacked into a new folder and installed with its install
script into a bare i386 Debian system (a throw-away overlay of .i386/base made
by scripts/i386-root.sh: C and C++ runtime, nothing else). There every library
the programs load, other than the C library's own, must come from the bundle;
both programs are started, travix-daemon must answer XML-RPC calls on
127.0.0.1:44332 and reach virtual-plc on 127.0.0.1:44331, and both must stop
in order on SIGINT. Traffic stays on loopback: run it in a network namespace
of its own (scripts/in-netns.sh), as scripts/package.sh does.
"""
import os
import subprocess
import sys
import tarfile
import tempfile
import time
import xmlrpc.client

ROOT_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "i386-root.sh")
PREFIX = "/opt/travix"
DAEMON_PORT = 44332
PLC_PORT = 44331
TIME_LIMIT = 60.0

# Inside the bare system: install, show where each library comes from, start
# both programs (job control on, so that they keep SIGINT), wait for the end
# of standard input, stop them.
INSIDE = r'''set -e
set -m
sh "$1/install.sh" "$2"
ldd "$2"/bin/* | awk '$2 == "=>" {print "library", $1, $3}'
cd /tmp
"$2/bin/virtual-plc" >/run-in/virtual-plc.log 2>&1 &
plc=$!
"$2/bin/travix-daemon" >/run-in/travix-daemon.log 2>&1 &
daemon=$!
echo started
read line || true
kill -INT "$daemon"
status=0
wait "$daemon" || status=$?
echo "travix-daemon exit $status"
kill -INT "$plc"
status=0
wait "$plc" || status=$?
echo "virtual-plc exit $status"
'''

# The C library's own files; everything else must come from the bundle.
C_LIBRARY = {"libc.so.6", "libm.so.6"}


class Failure(Exception):
    pass


def call_until(function, deadline):
    """Calls until the daemon answers (it may still be starting)."""
    while True:
        try:
            return function()
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def check_running(inside):
    """Reads the inside's report up to the start of the programs, then calls."""
    libraries = []
    for line in inside.stdout:
        sys.stdout.write(line)
        if line.startswith("library "):
            libraries.append(line.split()[1:])
        if line.strip() == "started":
            break
    else:
        raise Failure("the programs did not start")
    foreign = [(name, path) for name, path in libraries
               if not os.path.normpath(path).startswith(PREFIX + "/lib/") and name not in C_LIBRARY]
    if foreign or not libraries:
        raise Failure("libraries not taken from the bundle: %s" % foreign)

    deadline = time.monotonic() + TIME_LIMIT
    rpc = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % DAEMON_PORT)
    connected = call_until(lambda: rpc.connectDrivePlc("127.0.0.1", PLC_PORT, 0), deadline)
    while connected != 0 and time.monotonic() < deadline:
        time.sleep(0.2)  # virtual-plc not listening yet
        connected = rpc.connectDrivePlc("127.0.0.1", PLC_PORT, 0)
    if connected != 0:
        raise Failure("travix-daemon could not connect to virtual-plc: %d" % connected)
    name = rpc.drivePlc_GetDeviceName(0)
    if name != "VirtualPLC":
        raise Failure("device name %r instead of 'VirtualPLC'" % name)
    print("travix-daemon answered; virtual-plc's device name: %s" % name)


def check(bundle, work):
    with tarfile.open(bundle) as tar:
        tar.extractall(os.path.join(work, "unpacked"))
    (top,) = os.listdir(os.path.join(work, "unpacked"))
    inside = subprocess.Popen(
        ["bash", ROOT_SCRIPT, "--runtime", work, "bash", "-c", INSIDE, "bash",
         "/run-in/unpacked/" + top, PREFIX],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    failure = None
    try:
        check_running(inside)
    except (Failure, OSError, xmlrpc.client.Error) as error:
        failure = str(error) or repr(error)
    finally:
        try:  # closes its standard input: the programs are stopped
            rest = inside.communicate(timeout=TIME_LIMIT)[0]
        except subprocess.TimeoutExpired:
            inside.terminate()  # ends its namespaces and all in them
            rest = inside.communicate()[0]
    sys.stdout.write(rest)
    if failure:
        raise Failure(failure)
    if inside.returncode != 0:
        raise Failure("the bundle's system ended with status %d" % inside.returncode)
    for program in ("travix-daemon", "virtual-plc"):
        if "%s exit 0" % program not in rest:
            raise Failure("%s did not stop with status 0 on SIGINT" % program)


def main():
    bundle = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="travix-bundle-") as work:
        try:
            check(bundle, work)
        except Failure as failure:
            for log in ("travix-daemon.log", "virtual-plc.log"):
                path = os.path.join(work, log)
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        sys.stderr.write("--- %s\n%s" % (log, f.read()))
            sys.stderr.write("bundle check: %s\n" % failure)
            print("bundle check: 0 passed, 1 failed")
            sys.exit(1)
    print("bundle check: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
