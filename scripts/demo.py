#!/usr/bin/env python3
"""The demo that scripts/run.sh plays on the simulated cell.

  demo.py drives SOCKET        adds the cell's drives, prints the serial line's pty number
  demo.py cell SOCKET WORDS... one command to the cell, e.g. "robot safeguard-stop"; prints the answer
  demo.py run SOCKET OUT_DIR   the demo itself: a picture and a summary in OUT_DIR

The demo talks to travix-daemon over XML-RPC as the teach-pendant plug-in does
and to travix-cellsim over its control socket as the robot (and as the NT60's
own controller: the system only reads that drive's position). Exit status 0
when every check held, 1 when one failed, 2 when the system could not be
driven at all."""
import json
import math
import os
import signal
import subprocess
import sys
import time
import xmlrpc.client

from travix_harness.cell import CellControl  # tests/ on PYTHONPATH (scripts/run.sh)

DAEMON_URL = "http://127.0.0.1:44332/RPC2"
PLC_PORT = 44331
PLC = 0

# The cell's drives: name, make, address in the cell, slot in the PLC, the
# PLC's type code, quick-stop deceleration (units/s²).
DRIVES = [
    {"name": "v90", "make": "v90", "address": "3", "slot": 0, "type": 0, "quick_stop": 1.0},
    {"name": "cmmt", "make": "cmmt", "address": "127.0.0.2", "slot": 1, "type": 2, "quick_stop": 1.0},
    {"name": "nt60", "make": "nt60", "address": "7", "slot": 2, "type": 1, "quick_stop": 1.0},
]
COMMANDED = [d for d in DRIVES if d["make"] != "nt60"]  # the NT60 takes no motion commands
NT60 = DRIVES[2]

# Where the axes stand at the start, where their home switches are, and the moves.
START = {"v90": 0.25, "cmmt": -0.2, "nt60": 0.15}
HOME_SWITCH = {"v90": 0.05, "cmmt": -0.05, "nt60": 0.0}
FIRST_TARGET = {"v90": 0.8, "cmmt": 0.6, "nt60": 0.5}
SECOND_TARGET = {"v90": 0.0, "cmmt": 0.0, "nt60": 0.0}
VELOCITY = {"v90": 0.2, "cmmt": 0.15, "nt60": 0.1}
ACCELERATION = 0.5
# Time from the robot's stop to the drive's reaction (RTDE, daemon, PLC, bus)
# that the braking distance allows for, at the speed the axis had.
REACTION_ALLOWANCE = 0.5
TARGET_TOLERANCE = 0.001


class Failed(Exception):
    pass


def say(text):
    print("[demo] " + text, flush=True)


class Cell:
    """The control socket of travix-cellsim: one answer line per command."""

    def __init__(self, path, timeout=20.0):
        try:
            self.control = CellControl(path, timeout)
        except ConnectionError as e:
            raise Failed(str(e))

    def __call__(self, line):
        answer = self.control(line).strip()
        if not answer.startswith("ok"):
            raise Failed("travix-cellsim refused \"%s\": %s" % (line, answer))
        return answer[2:].strip()

    def axis(self, name):
        return {k: v for k, v in (f.split("=") for f in self("axis %s state" % name).split())}

    def position(self, name):
        return float(self.axis(name)["position"])


def wait_for(what, predicate, timeout, progress=None, step=0.05):
    """Polls `predicate` every `step` seconds until it holds; progress(seconds) every 5 s."""
    start = time.monotonic()
    shown = start
    while True:
        if predicate():
            return time.monotonic() - start
        now = time.monotonic()
        if now - start > timeout:
            raise Failed("timed out waiting for " + what)
        if progress and now - shown >= 5:
            shown = now
            progress(now - start)
        time.sleep(step)


def drives(socket_path):
    cell = Cell(socket_path)
    for d in DRIVES:
        cell("drive add %s %s %s %g" % (d["make"], d["name"], d["address"], d["quick_stop"]))
        cell("axis %s position %g" % (d["name"], START[d["name"]]))
        cell("axis %s home-switch %g" % (d["name"], HOME_SWITCH[d["name"]]))
    print(os.path.basename(cell("drive line")))


class Demo:
    def __init__(self, socket_path, out_dir):
        self.cell = Cell(socket_path)
        self.gui = xmlrpc.client.ServerProxy(DAEMON_URL)
        self.out_dir = out_dir
        self.results = {d["name"]: {"make": d["make"], "slot": d["slot"]} for d in DRIVES}
        self.checks = []

    def check(self, what, ok, detail):
        self.checks.append({"check": what, "ok": bool(ok), "detail": detail})
        say(("ok      " if ok else "FAILED  ") + what + ": " + detail)

    def bits(self, d):
        """[power, fault, in target, stationary, homed] as the daemon reads them; zeros on a failure."""
        bits = self.gui.drive_GetStatusBits(PLC, d["slot"])
        return bits[1:6] if len(bits) == 6 and bits[0] == 0 else [0] * 5

    def settled(self, targets):
        """Every axis stands at its target, as the cell and (for commanded drives) the daemon see it."""
        for d in DRIVES:
            s = self.cell.axis(d["name"])
            if s["stationary"] != "1" or abs(float(s["position"]) - targets[d["name"]]) > TARGET_TOLERANCE:
                return False
        return all(self.bits(d)[2:4] == [1, 1] for d in COMMANDED)

    def under_way(self, targets, drives):
        """Each of the drives' axes moves, or stands at its target."""
        for d in drives:
            s = self.cell.axis(d["name"])
            if s["stationary"] == "1" and abs(float(s["position"]) - targets[d["name"]]) > TARGET_TOLERANCE:
                return False
        return True

    def move(self, targets, drives=DRIVES):
        for d in (d for d in drives if d in COMMANDED):
            result = self.gui.drive_MoveAbsolute(PLC, d["slot"], float(targets[d["name"]]),
                                                 float(VELOCITY[d["name"]]), ACCELERATION, ACCELERATION)
            if result != 0:
                raise Failed("drive_MoveAbsolute of the %s answered %d" % (d["name"], result))
        if NT60 in drives:
            self.cell("axis nt60 move %g %g %g %g" % (targets["nt60"], VELOCITY["nt60"], ACCELERATION, ACCELERATION))

    def check_targets(self, label, targets):
        for d in DRIVES:
            name = d["name"]
            seen = self.gui.drive_GetPosition(PLC, d["slot"])
            true = self.cell.position(name)
            ok = seen[0] == 0 and abs(seen[1] - targets[name]) <= TARGET_TOLERANCE
            self.results[name][label] = {"target": targets[name], "position": true, "daemon": seen[1]}
            self.check("%s reached %g (%s)" % (name, targets[name], label), ok,
                       "the daemon reads %.4f, the axis stands at %.4f" % (seen[1], true))

    def run(self):
        cell, gui = self.cell, self.gui
        say("Robot: power on, program playing, speed slider at 50 %.")
        cell("robot power-on")
        cell("robot play")
        cell("robot speed 0.5")

        say("Connecting PLC slot 0 (virtual-plc on 127.0.0.1:%d)." % PLC_PORT)
        wait_for("virtual-plc", lambda: gui.connectDrivePlc("127.0.0.1", PLC_PORT, PLC) == 0, 30)
        for d in DRIVES:
            result = gui.drivePlc_AddDriveToPlc(PLC, d["slot"], d["type"], d["address"])
            if result != 0:
                raise Failed("drivePlc_AddDriveToPlc for the %s answered %d" % (d["name"], result))
            say("Added the %s (type %d, \"%s\") in slot %d." % (d["name"], d["type"], d["address"], d["slot"]))
        wait_for("the drives' links", lambda: all(gui.drive_GetPosition(PLC, d["slot"])[0] == 0 for d in DRIVES), 60)
        say("All three drives answer; positions: " + ", ".join(
            "%s %.3f" % (d["name"], gui.drive_GetPosition(PLC, d["slot"])[1]) for d in DRIVES))

        for d in COMMANDED:
            if gui.drive_SetPowerOn(PLC, d["slot"]) != 0:
                raise Failed("drive_SetPowerOn of the " + d["name"] + " failed")
        cell("axis nt60 power-on")
        wait_for("power", lambda: all(self.bits(d)[0] == 1 for d in COMMANDED), 30)
        say("Drives powered on.")

        say("Homing. travix-daemon reads the robot 25 s after its start; motion waits for that.")
        progress = lambda s: say("  still waiting for travix-daemon to read the robot (%.0f s)" % s)
        wait_for("travix-daemon reading the robot", lambda: "streaming=1" in cell("rtde state"), 90, progress)
        for d in COMMANDED:
            # The daemon lets motion through once the robot's power state has come in.
            wait_for("the daemon's motion gate",
                     lambda: gui.drive_ExecuteHoming(PLC, d["slot"], 0, 0.0, 0.0, 0.0, 0, 0.0, 0.0) != -80, 30,
                     step=0.5)
        cell("axis nt60 home 0.1 %g" % ACCELERATION)
        wait_for("homing", lambda: all(self.bits(d)[3:5] == [1, 1] for d in COMMANDED)
                 and self.cell.axis("nt60")["homed"] == "1", 60)
        for d in DRIVES:
            self.results[d["name"]]["homed"] = True
        say("Homed: every axis at 0 on its home switch.")

        say("Move 1 at 50 % speed; the slider goes to 100 % on the way.")
        self.move(FIRST_TARGET)
        time.sleep(2.5)
        cell("robot speed 1.0")
        wait_for("move 1", lambda: self.settled(FIRST_TARGET), 60)
        self.check_targets("move 1", FIRST_TARGET)

        say("Move 2; a safeguard stop in the middle of it.")
        self.move(SECOND_TARGET)
        time.sleep(1.5)
        before = {d["name"]: self.cell.axis(d["name"]) for d in DRIVES}
        cell("robot safeguard-stop")
        cell("axis nt60 quick-stop")  # the NT60's own controller stops its axis
        wait_for("the stop", lambda: all(self.cell.axis(d["name"])["stationary"] == "1" for d in DRIVES), 30)
        for d in DRIVES:
            name = d["name"]
            p0, v0 = float(before[name]["position"]), float(before[name]["velocity"])
            p1 = self.cell.position(name)
            allowed = v0 * v0 / (2 * d["quick_stop"]) + abs(v0) * REACTION_ALLOWANCE
            travelled = abs(p1 - p0)
            short = abs(p1 - SECOND_TARGET[name]) > TARGET_TOLERANCE
            self.results[name]["safeguard stop"] = {"speed": v0, "braked": travelled, "allowed": allowed,
                                                    "stopped at": p1}
            self.check("%s stopped within its braking distance" % name, travelled <= allowed and short,
                       "at %.3f units/s, stood after %.4f (allowed %.4f) at %.4f" % (v0, travelled, allowed, p1))
        time.sleep(1.0)

        say("Release: power on again and the move goes on to its target.")
        cell("robot release")
        cell("axis nt60 power-on")
        time.sleep(0.5)  # the daemon's next robot states carry the release
        # The release reaches the drives with the daemon's next robot state;
        # until then a drive still holds its stop. Power and move again until
        # every axis is under way.
        waiting = DRIVES
        for attempt in range(10):
            for d in waiting:
                if d in COMMANDED:
                    wait_for("power after the release", lambda: gui.drive_SetPowerOn(PLC, d["slot"]) == 0, 30)
            self.move(SECOND_TARGET, waiting)
            try:
                wait_for("the move after the release", lambda: self.under_way(SECOND_TARGET, waiting), 2.0)
                break
            except Failed:
                waiting = [d for d in waiting if not self.under_way(SECOND_TARGET, [d])]
                say("  the release has not reached the %s yet: power and move again"
                    % ", ".join(d["name"] for d in waiting))
        wait_for("move 2", lambda: self.settled(SECOND_TARGET), 60)
        self.check_targets("move 2 after the release", SECOND_TARGET)

        picture = self.draw()
        ok = all(c["ok"] for c in self.checks)
        summary = {"ok": ok, "picture": picture, "axes": self.results, "checks": self.checks}
        with open(os.path.join(self.out_dir, "summary.json"), "w") as f:
            json.dump(summary, f, indent=2)
        self.print_summary(summary)
        return 0 if ok else 1

    def draw(self):
        trace = os.path.join(self.out_dir, "trace.txt")
        picture = os.path.join(self.out_dir, "travix-demo.png")
        events = []
        first_motion = None
        with open(trace) as f:
            for line in f:
                fields = line.split()
                if line.startswith("# event "):
                    events.append((float(fields[2]), " ".join(fields[4:])))
                elif len(fields) == 4 and not line.startswith("#") and first_motion is None \
                        and abs(float(fields[3])) > 1e-9:
                    first_motion = float(fields[0])
        # The picture starts shortly before the first motion; what the robot did
        # before that is named in the corner.
        start = max(0.0, (first_motion or 0.0) - 2.0)
        earlier = [text for t, text in events if t < start]
        marks = ["set xrange [%f:*]" % start]
        if earlier:
            marks.append("set label 1 'robot before: %s' at graph 0.01, graph 0.04 font ',9' tc rgb 'gray20'"
                         % ", ".join(earlier))
        for i, (t, text) in enumerate(e for e in events if e[0] >= start):
            marks.append("set arrow %d from %f, graph 0 to %f, graph 1 nohead dt 2 lc rgb 'gray40'" % (i + 1, t, t))
            marks.append("set label %d '%s' at %f, graph 0.98 rotate by 90 right font ',9' tc rgb 'gray20'"
                         % (i + 2, text, t + 0.15))
        colours = {"v90": "'#1f77b4'", "cmmt": "'#d62728'", "nt60": "'#2ca02c'"}

        def plot(column):
            return ", ".join("'%s' using 1:(strcol(2) eq '%s' ? $%d : NaN) with lines lw 2 lc rgb %s title '%s'"
                             % (trace, d["name"], column, colours[d["name"]], d["name"].upper()) for d in DRIVES)
        script = "\n".join([
            "set terminal png size 1400,900",
            "set output '%s'" % picture,
            "set datafile missing NaN",
            "set multiplot layout 2,1 title 'Travix demo on the simulated cell: axis position and velocity'",
            "set grid", "set key outside right", "set offsets 0, 0, graph 0.05, graph 0.05",
            *marks,
            "set ylabel 'position (units)'",
            "plot " + plot(3),
            "set xlabel 'cell time (s)'",
            "set ylabel 'velocity (units/s)'",
            "plot " + plot(4),
            "unset multiplot",
        ])
        result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        png = False
        if result.returncode == 0 and os.path.exists(picture):
            with open(picture, "rb") as f:
                png = f.read(8) == b"\x89PNG\r\n\x1a\n"
        self.check("picture drawn", png, picture if png else "gnuplot: " + result.stderr.strip()[-300:])
        return picture

    def print_summary(self, summary):
        say("")
        say("Summary")
        say("  %-5s %-12s %-14s %-36s %s" % ("axis", "homed", "move 1", "safeguard stop", "after release"))
        for name, r in summary["axes"].items():
            m1 = r.get("move 1", {})
            st = r.get("safeguard stop", {})
            m2 = r.get("move 2 after the release", {})
            say("  %-5s %-12s %-14s %-36s %s" % (
                name, "yes" if r.get("homed") else "no",
                "%.3f -> %.3f" % (m1.get("target", math.nan), m1.get("position", math.nan)),
                "%.3f u/s, braked %.4f (<= %.4f)" % (st.get("speed", math.nan), st.get("braked", math.nan),
                                                      st.get("allowed", math.nan)),
                "%.3f -> %.3f" % (m2.get("target", math.nan), m2.get("position", math.nan))))
        failed = [c for c in summary["checks"] if not c["ok"]]
        say("  %s of the %d checks held" % ("all" if not failed else str(len(summary["checks"]) - len(failed)),
                                            len(summary["checks"])))
        say("  picture: " + summary["picture"])


def main(argv):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    try:
        if len(argv) == 3 and argv[1] == "drives":
            drives(argv[2])
            return 0
        if len(argv) > 3 and argv[1] == "cell":
            print(("ok " + Cell(argv[2])(" ".join(argv[3:]))).strip())
            return 0
        if len(argv) == 4 and argv[1] == "run":
            return Demo(argv[2], argv[3]).run()
        print(__doc__, file=sys.stderr)
        return 2
    except (Failed, OSError, xmlrpc.client.Error) as e:
        say("FAILED: %s" % e)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
