#!/usr/bin/env python3
"""Checks a release bundle (scripts/package.sh) as the controller runs it.

    python3 scripts/check-bundle.py dist/travix-<version>-i386.tar.gz [--cell PROGRAM]

The bundle is unpacked into an empty folder, which becomes the programs' root:
no C library, no /etc, no /usr; only /dev/null and, as /dev/ttyUSB0, the
serial line of the simulated cell (travix-cellsim of the build, default
build/bin/travix-cellsim) are bound into it. There virtual-plc and
travix-daemon run as they would on the controller: the daemon connects to
virtual-plc, reads its device name, adds a CMMT (the cell's model on
127.0.0.2:502) and a V90 (on the serial line), powers both on, homes them,
moves each and reads the positions back; then both stop in order on SIGTERM,
the daemon first. Needs root; run it in a network namespace of its own
(scripts/in-netns.sh), as scripts/package.sh does: it makes a private mount
namespace itself, and everything it mounts goes with it.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import xmlrpc.client

from demo import Cell, Failed, wait_for

PLC_PORT = 44331
PLC = 0
DEVICE_NAME = "VirtualPLC"
# The drives: name, cell make, address, PLC slot and type, target of the move.
DRIVES = [
    {"name": "v90", "make": "v90", "address": "3", "slot": 0, "type": 0, "target": 0.4},
    {"name": "cmmt", "make": "cmmt", "address": "127.0.0.2", "slot": 1, "type": 2, "target": -0.3},
]
VELOCITY = 0.2
ACCELERATION = 0.5
TOLERANCE = 0.001
STOPPED = {"travix-daemon": "XmlrpcServerDaemon (Travix) stopped",
           "virtual-plc": "localHostDrivePlcDaemon stopped"}


def say(text):
    print("[bundle] " + text, flush=True)


class Program:
    """A program of the bundle, run with the empty folder as its root."""

    def __init__(self, root, top, name, logs):
        self.name = name
        self.log_path = os.path.join(logs, name + ".log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [shutil.which("chroot"), root, "/%s/bin/%s" % (top, name)], env={},
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        """SIGTERM; its exit status once it has ended."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failed("%s did not stop within 60 s of SIGTERM" % self.name)


def bind(source, target):
    """Binds `source` on a new empty file `target`."""
    open(target, "w").close()
    subprocess.run(["mount", "--bind", source, target], check=True)


def run_drives(gui, cell):
    """The daemon's work with the two drives, as the teach-pendant plug-in does it."""
    cell("robot power-on")
    cell("robot play")
    cell("robot speed 1.0")
    def connected():
        try:
            return gui.connectDrivePlc("127.0.0.1", PLC_PORT, PLC) == 0
        except OSError:
            return False  # travix-daemon not listening yet
    wait_for("travix-daemon and virtual-plc", connected, 60)
    name = gui.drivePlc_GetDeviceName(PLC)
    if name != DEVICE_NAME:
        raise Failed("device name %r instead of %r" % (name, DEVICE_NAME))
    say("travix-daemon reached virtual-plc: device name %s" % name)
    for d in DRIVES:
        result = gui.drivePlc_AddDriveToPlc(PLC, d["slot"], d["type"], d["address"])
        if result != 0:
            raise Failed("adding the %s answered %d" % (d["name"], result))
    wait_for("the drives' links", lambda: all(gui.drive_GetPosition(PLC, d["slot"])[0] == 0
                                               for d in DRIVES), 60)
    for d in DRIVES:
        if gui.drive_SetPowerOn(PLC, d["slot"]) != 0:
            raise Failed("powering the %s on failed" % d["name"])

    def bits(d):
        got = gui.drive_GetStatusBits(PLC, d["slot"])
        return got[1:6] if len(got) == 6 and got[0] == 0 else [0] * 5
    wait_for("power", lambda: all(bits(d)[0] == 1 for d in DRIVES), 30)
    say("both drives powered on; waiting for travix-daemon to read the robot")
    for d in DRIVES:
        wait_for("the daemon's motion gate",
                 lambda: gui.drive_ExecuteHoming(PLC, d["slot"], 0, 0.0, 0.0, 0.0, 0, 0.0, 0.0) != -80,
                 90, step=0.5)
    wait_for("homing", lambda: all(bits(d)[3:5] == [1, 1] for d in DRIVES), 60)
    for d in DRIVES:
        result = gui.drive_MoveAbsolute(PLC, d["slot"], d["target"], VELOCITY, ACCELERATION, ACCELERATION)
        if result != 0:
            raise Failed("moving the %s answered %d" % (d["name"], result))

    def arrived(d):
        seen = gui.drive_GetPosition(PLC, d["slot"])
        true = float(cell.axis(d["name"])["position"])
        return (seen[0] == 0 and abs(seen[1] - d["target"]) <= TOLERANCE
                and abs(true - d["target"]) <= TOLERANCE)
    wait_for("the moves", lambda: all(arrived(d) for d in DRIVES), 60)
    for d in DRIVES:
        say("%s moved to %g; travix-daemon reads %.4f" % (d["name"], d["target"],
                                                         gui.drive_GetPosition(PLC, d["slot"])[1]))


def check(bundle, cell_program, work):
    root = os.path.join(work, "root")
    os.mkdir(root)
    with tarfile.open(bundle) as tar:
        tar.extractall(root)
    (top,) = os.listdir(root)
    say("the programs' root holds only %s/: %s" % (top, " ".join(sorted(
        os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs))))
    # Its install script, under the shell most controllers have.
    installed = os.path.join(work, "installed")
    subprocess.run(["dash", os.path.join(root, top, "install.sh"), installed], check=True,
                   stdout=subprocess.DEVNULL)
    for name in ("travix-daemon", "virtual-plc", "travix-service"):
        if not os.access(os.path.join(installed, "bin", name), os.X_OK):
            raise Failed("install.sh did not install bin/" + name)
    say("install.sh installed bin/, licenses/ and INSTALL")

    os.mkdir(os.path.join(root, "dev"))
    bind("/dev/null", os.path.join(root, "dev", "null"))

    logs = os.path.join(work, "logs")
    os.mkdir(logs)
    control = os.path.join(work, "cell.sock")
    with open(os.path.join(logs, "travix-cellsim.log"), "wb") as log:
        cell_process = subprocess.Popen([cell_program, "--no-stdin", "--control", control],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    programs = []
    try:
        cell = Cell(control)
        for d in DRIVES:
            cell("drive add %s %s %s 1" % (d["make"], d["name"], d["address"]))
            cell("axis %s home-switch 0" % d["name"])
        bind(cell("drive line"), os.path.join(root, "dev", "ttyUSB0"))

        programs.append(Program(root, top, "virtual-plc", logs))
        programs.append(Program(root, top, "travix-daemon", logs))
        run_drives(xmlrpc.client.ServerProxy("http://127.0.0.1:44332/RPC2"), cell)

        order = []
        for program in reversed(programs):  # the daemon first
            status = program.stop()
            if status != 0:
                raise Failed("%s ended with status %d on SIGTERM" % (program.name, status))
            if STOPPED[program.name] not in program.log():
                raise Failed("%s did not stop in order" % program.name)
            order.append(program.name)
        say("stopped in order on SIGTERM: " + ", then ".join(order))
    finally:
        for program in programs:
            if program.process.poll() is None:
                program.process.kill()
                program.process.wait()
        if cell_process.poll() is None:
            cell_process.terminate()
            try:
                cell_process.wait(20)
            except subprocess.TimeoutExpired:
                cell_process.kill()
                cell_process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bundle")
    parser.add_argument("--cell", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      "..", "build", "bin", "travix-cellsim"))
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    bundle = os.path.abspath(args.bundle)
    if not args.in_namespace:
        # Mounts only in a mount namespace of its own: they go with it.
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "--",
                              sys.executable, os.path.abspath(__file__), bundle,
                              "--cell", os.path.abspath(args.cell), "--in-namespace"])
    work = tempfile.mkdtemp(prefix="travix-bundle-")
    try:
        check(bundle, args.cell, work)
    except (Failed, OSError, xmlrpc.client.Error, subprocess.CalledProcessError) as failure:
        for log in sorted(os.listdir(os.path.join(work, "logs"))) if os.path.isdir(
                os.path.join(work, "logs")) else []:
            with open(os.path.join(work, "logs", log), errors="replace") as f:
                sys.stderr.write("--- %s\n%s" % (log, f.read()[-4000:]))
        sys.stderr.write("bundle check: %s\n" % (str(failure) or repr(failure)))
        print("bundle check: 0 passed, 1 failed")
        sys.exit(1)
    finally:
        for mount in ("null", "ttyUSB0"):
            subprocess.run(["umount", "-l", os.path.join(work, "root", "dev", mount)],
                           stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    print("bundle check: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
