"""Stop latency while the drives are busy: from the RTDE package that carries
a safeguard stop to the first stop telegram at a CMMT (Modbus TCP, a link of
its own) and at a V90 on the serial line that answers (slave 5), through
travix-daemon and virtual-plc, in each case of slow work the GUI can cause.

The cell: V90s at slaves 3 (slot 0) and 5 (slot 2) on a simulated RTU line,
CMMT A on 127.0.0.2 (slot 1), CMMT B on 127.0.0.3 (slot 3); slot 4 a V90 at
slave 9, which nothing answers, in the case that needs it. A GUI thread keeps
the case's slow call going over XML-RPC; a sample is taken only while that
call is under way. Each sample releases the robot, then stops it.

Used by bench.py (rows of the table); on its own, inside a private network
namespace, for the i386 build (bench/run --i386):

    PYTHONPATH=tests bash scripts/in-netns.sh python3 bench/stop_cases.py [samples]
"""
import os
import sys
import threading
import time

from travix_harness import fake_rtde
from travix_harness.cmmt_model import CmmtModelProcess
from travix_harness.daemon import Daemon
from travix_harness.process import wait_until
from travix_harness.sim_line import SimLine
from travix_harness.vplc import PORT as PLC_PORT, VirtualPlc

CONTROL_WORD_V90 = 40100
CONTROL_WORD_CMMT = 0
NORMAL = (1, 2, 3, 0.5)            # normal mode, playing, powered on, 50 %
STOP = (1 | 1 << 4, 2, 3, 0.5)     # safeguard stop
CMMT_GOAL = "p99 <= 2 ms"
V90_GOAL = "p99 <= 8 ms + telegram on the wire"


def percentiles(samples_ms):
    s = sorted(samples_ms)
    pick = lambda q: s[min(len(s) - 1, int(q * len(s)))]
    return "p50 %.2f ms, p99 %.2f ms, max %.2f ms (n=%d)" % (pick(0.5), pick(0.99), s[-1], len(s))


class StopRig:
    """The cell of the stop benchmarks: slaves on a simulated RTU line
    (SimLine's names, "v90:3"), CMMT models on addresses of 127.0.0.0/8, and
    virtual-plc on the line; its last output lines are kept for
    TRAVIX_BENCH_DEBUG."""

    def __init__(self, line_slaves, cmmt_addresses):
        self.line = SimLine(*line_slaves)
        self.cmmts = [CmmtModelProcess(address) for address in cmmt_addresses]
        self.plc = VirtualPlc(self.line.pty_number, keep=40)

    def connect(self, gui, drives):
        """Connects the daemon (its proxy `gui`) to virtual-plc and adds the
        drives, (slot, kind, address) each; a new connection then makes their
        links open. False if virtual-plc is not reachable."""
        if not wait_until(lambda: gui.connectDrivePlc("127.0.0.1", PLC_PORT, 0) == 0, timeout=20, step=0.2):
            return False
        for slot, kind, address in drives:
            gui.drivePlc_AddDriveToPlc(0, slot, kind, address)
        gui.connectDrivePlc("127.0.0.1", PLC_PORT, 0)
        return True

    @staticmethod
    def answering(gui, slots, timeout):
        """True once every drive of `slots` answers its position."""
        return wait_until(lambda: all(gui.drive_GetPosition(0, s)[0] == 0 for s in slots), timeout=timeout,
                          step=0.2)

    def close(self):
        if os.environ.get("TRAVIX_BENCH_DEBUG"):
            print("virtual-plc:", self.plc.poll(), "\n".join(self.plc.out.lines + self.plc.err.lines), flush=True)
        self.plc.shut_down()
        for cmmt in self.cmmts:
            cmmt.close()
        self.line.close()


class Gui(threading.Thread):
    """Repeats one XML-RPC call (or a set-up call, then a repeated one) and
    tells whether a call is under way and since when."""

    def __init__(self, daemon, call, first=None, period=0.0):
        super().__init__(daemon=True)
        self.proxy = daemon.proxy()
        self.call, self.first, self.period = call, first, period
        self.since = None
        self.running = True
        self.lock = threading.Lock()
        self.start()

    def run(self):
        if self.first:
            self.first(self.proxy)
        while self.running:
            start = time.monotonic()
            with self.lock:
                self.since = start
            try:
                self.last = self.call(self.proxy)
            except Exception as e:  # noqa: BLE001 - a refused or failed call keeps the load going
                self.last = e
            with self.lock:
                self.since = None
            left = self.period - (time.monotonic() - start)
            if left > 0:
                time.sleep(left)

    def under_way(self, min_age):
        with self.lock:
            return self.since is not None and time.monotonic() - self.since >= min_age

    def stop(self):
        self.running = False
        self.join(15)


def first_write(telegrams, slave, since_us):
    for t in telegrams:
        if t[0] == slave and t[1] in (6, 16) and t[2] == CONTROL_WORD_V90 and t[4] >= since_us:
            return t[4] / 1000.0
    return None


class Controller:
    """The fake controller shared by the sampler and a thread that sends a
    data package every 0.1 s, so that the daemon's robot state never stalls
    while a sample waits."""

    def __init__(self, rtde):
        self.rtde = rtde
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._keep, daemon=True)
        self.thread.start()

    def _keep(self):
        while self.running:
            with self.lock:
                self.rtde.send_data_packages()
            time.sleep(0.1)

    def state(self, values):
        """Sets the state and sends it at once; returns when it went out."""
        with self.lock:
            self.rtde.set_robot_state(*values)
            return self.rtde.send_data_packages()

    def close(self):
        self.running = False
        self.thread.join(5)


def sample(controller, line, cmmt, gui, min_age, cmmt_ms, v90_ms):
    """One release and stop; the stop only while the GUI's slow call is under way."""
    controller.state(NORMAL)
    time.sleep(0.015)
    if gui is not None and not wait_until(lambda: gui.under_way(min_age), timeout=10, step=0.002):
        return False
    line.telegrams()
    before = len(cmmt.recorded())
    sent = controller.state(STOP)
    sent_us = sent * 1e6
    seen = []

    def v90_stopped():
        found = first_write(line.telegrams(), 5, sent_us)
        if found is not None:
            seen.append(found)
        return bool(seen)
    if wait_until(v90_stopped, timeout=3, step=0.001):
        v90_ms.append(seen[0] - sent_us / 1000.0)

    def cmmt_write():
        return next((t for t in cmmt.recorded()[before:]
                     if t.function != 3 and t.address == CONTROL_WORD_CMMT and t.at >= sent), None)
    if cmmt.wait(lambda: cmmt_write() is not None, timeout=3):
        cmmt_ms.append((cmmt_write().at - sent) * 1000.0)
    return True


def cases(line, cmmt_a, cmmt_b, gui_proxy):
    """(name, set-up, GUI call, first GUI call, period, least age of a call under way, undo)."""
    nothing = lambda: None
    return [
        ("GUI idle", nothing, None, None, 0, 0, nothing),
        ("GUI calling 200/s on the slot", nothing, lambda p: p.drive_GetPosition(0, 0), None, 0.005, 0,
         nothing),
        ("GUI request to a silent V90 on the line (two tries)",
         lambda: gui_proxy.drivePlc_AddDriveToPlc(0, 4, 0, "9"),
         lambda p: p.drive_GetPosition(0, 4), None, 0, 0.05,
         lambda: gui_proxy.drivePlc_DeleteDriveFromPlc(0, 4)),
        ("V90 parameter channel busy (3 s)", lambda: line.channel(3, False),
         lambda p: p.drive_GetDistancePerMotorRotation(0, 0), None, 0, 0.05, lambda: line.channel(3, True)),
        ("V90 reset (150 ms)", nothing, lambda p: p.drive_SetResetTrigger(0, 0), None, 0, 0.01, nothing),
        ("CMMT acknowledge that never comes", lambda: cmmt_a.command("stall 1"),
         lambda p: p.drive_MoveAbsolute(0, 1, 0.1, 0.1, 1.0, 1.0), None, 0, 0.005,
         lambda: cmmt_a.command("stall off")),
        ("CMMT PNU channel time-out", lambda: cmmt_a.command("pnubusy 1000000000"),
         lambda p: p.drive_GetMaxRotationSpeed(0, 1), None, 0, 0.05, lambda: cmmt_a.command("pnubusy 0")),
        ("CMMT procedure in progress", lambda: cmmt_a.command("procedure 1007 1000000000"),
         lambda p: p.drive_SaveZeroPointOffset(0, 1, 1), lambda p: p.drive_SaveZeroPointOffset(0, 1, 0),
         0.01, 0, lambda: gui_proxy.drive_SaveZeroPointOffset(0, 1, 2)),
        ("CMMT link down, reconnect running", lambda: cmmt_b.command("drop"), None, None, 0, 0,
         lambda: cmmt_b.command("restore")),
    ]


def run(row, daemon, rtde, samples=100, label=""):
    print("Stop latency with busy drives%s" % label, flush=True)
    rig = StopRig(("v90:3", "v90:5"), ("127.0.0.2", "127.0.0.3"))
    line, (cmmt_a, cmmt_b) = rig.line, rig.cmmts
    controller = Controller(rtde)
    gui = daemon.proxy()
    try:
        if not rig.connect(gui, [(0, 0, "3"), (1, 2, "127.0.0.2"), (2, 0, "5"), (3, 2, "127.0.0.3")]):
            row("stop latency with busy drives%s" % label, "virtual-plc not reachable")
            return
        controller.state(NORMAL)
        if not rig.answering(gui, range(4), timeout=60):
            row("stop latency with busy drives%s" % label, "drives never answered")
            return
        # The first stop after the drives came up takes some 25-30 ms more
        # (not yet explained); it is left out of every case's rows.
        sample(controller, line, cmmt_a, None, 0, [], [])
        only = os.environ.get("TRAVIX_BENCH_CASES", "")
        for name, setup, call, first, period, min_age, undo in cases(line, cmmt_a, cmmt_b, gui):
            if only and not any(part in name for part in only.split("|")):
                continue
            setup()
            worker = Gui(daemon, call, first, period) if call else None
            cmmt_ms, v90_ms = [], []
            deadline = time.monotonic() + 40
            try:
                while min(len(cmmt_ms), len(v90_ms)) < samples and time.monotonic() < deadline:
                    sample(controller, line, cmmt_a, worker, min_age, cmmt_ms, v90_ms)
            finally:
                if worker:
                    worker.stop()
                    if os.environ.get("TRAVIX_BENCH_DEBUG"):
                        print("last GUI result:", getattr(worker, "last", None), flush=True)
                undo()
                # Every drive answers again before the next case (deleting a
                # V90 closes the line for 2 s).
                rig.answering(gui, range(4), timeout=30)
            if os.environ.get("TRAVIX_BENCH_DEBUG"):
                print("cmmt", ["%.1f" % v for v in cmmt_ms], "\nv90", ["%.1f" % v for v in v90_ms], flush=True)
            row("stop, %s%s: RTDE package -> CMMT stop telegram" % (name, label),
                percentiles(cmmt_ms) if cmmt_ms else "none", CMMT_GOAL)
            row("stop, %s%s: RTDE package -> V90 stop telegram" % (name, label),
                percentiles(v90_ms) if v90_ms else "none", V90_GOAL)
    finally:
        controller.close()
        rig.close()


def main():
    """The stop rows alone: starts the fake controller and the daemon itself."""
    rows = []

    def row(name, value, target="", reference=""):
        rows.append((name, value, target))
        print("  %s: %s" % (name, value), flush=True)
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    label = " (%s)" % os.environ["TRAVIX_BENCH_LABEL"] if os.environ.get("TRAVIX_BENCH_LABEL") else ""
    rtde = fake_rtde.FakeRtdeController(port=30004)
    daemon = Daemon()
    try:
        daemon.start()
        time.sleep(26)  # the robot state thread starts 25 s after the daemon
        run(row, daemon, rtde, samples, label)
    finally:
        daemon.stop()
        rtde.close()
        if os.environ.get("TRAVIX_BENCH_DEBUG"):
            print("\n".join(daemon.stderr_lines()[-60:]), flush=True)
    width = max(len(r[0]) for r in rows)
    print()
    for name, value, target in rows:
        print("| %s | %s | %s |  |" % (name.ljust(width), value, target))


if __name__ == "__main__":
    main()
