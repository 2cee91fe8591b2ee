"""Fault soak: the real travix-daemon and virtual-plc in a simulated cell,
a GUI caller making a steady stream of queries and moves, and faults injected
at random intervals. Run by bench/soak inside a private network namespace.

    travix-cellsim      RTDE controller at 125 Hz, robot powered on and playing
    travix-sim-line     a V90 (slave 3) and an NT60 (slave 7) on a pty, which
                        virtual-plc sees as /dev/ttyUSB0 in a mount namespace
    cmmt-model          a CMMT on 127.0.0.2:502
    relay               between travix-daemon and virtual-plc (port 44341 to
                        44331): passes lines on, or drops the connection,
                        delays answer lines or garbles them

Faults, one at a time with quiet gaps between them: the RTDE connection
dropped, the controller hung (SIGSTOP) and killed and restarted; the PLC
connection dropped (and refused for a while); the serial cable pulled; the
CMMT link lost; the GUI client replaced in the middle of requests; late and
garbled answer lines; robot stops while the GUI keeps the serial line busy
(requests to a V90 at a slave id nothing answers, parameter reads from a V90
whose parameter channel stays busy).

Every call of the GUI is recorded with its times and result (soak_gui.py);
the faults are one table (soak_faults.py); the judgement and the report
(soak_report.py): calls, failures by fault and reason, crashes, RSS and
descriptors of both programs, verdict (exit status 0 when everything holds).
"""
import argparse
import os
import random
import shutil
import sys
import tempfile
import threading
import time

from soak_faults import FAULTS, NT60_SLAVE, V90_SLAVE, Fault
from soak_gui import CMMT, DRIVES, NAMES, NT60, RELAY_PORT, V90, Gui, new_proxy
from soak_report import report
from travix_harness.cell import CellSim
from travix_harness.cmmt_model import CmmtModelProcess
from travix_harness.daemon import Daemon
from travix_harness.process import in_private_netns, rss_kib, wait_until
from travix_harness.relay import Relay
from travix_harness.sim_line import SimLine
from travix_harness.vplc import PORT as PLC_PORT, VirtualPlc, private_dev_available

CMMT_ADDRESS = "127.0.0.2"


def log(text):
    print("[%8.1f] %s" % (time.monotonic() - T0, text), flush=True)


T0 = time.monotonic()


class PlayingCell(CellSim):
    """travix-cellsim with its robot powered on and playing at full speed,
    again after each restart."""

    def start(self):
        super().start()
        for command in ("robot power-on", "robot play", "robot speed 1.0"):
            answer = self(command)
            if not answer.startswith("ok"):
                raise RuntimeError("travix-cellsim refused %r: %s" % (command, answer))


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Soak:
    def __init__(self, minutes, seed, kinds):
        self.minutes = minutes
        self.kinds = kinds
        self.rng = random.Random(seed)
        self.seed = seed
        self.workdir = tempfile.mkdtemp(prefix="travix-soak-")
        self.t0 = T0
        self.faults = []
        self.stop = threading.Event()
        self.cell = self.line = self.cmmt = self.plc = self.relay = self.daemon = None
        self.samples = {}
        self.errors = []

    # -- set-up

    def start(self):
        log("starting the cell (seed %d)" % self.seed)
        self.cell = PlayingCell("--no-stdin", workdir=self.workdir, trace=False, output=False, reply_timeout=10)
        self.line = SimLine("v90:%d" % V90_SLAVE, "regs:%d" % NT60_SLAVE)
        self.cmmt = CmmtModelProcess(CMMT_ADDRESS)
        if not private_dev_available(self.workdir, self.line.pty_number):
            raise RuntimeError("no private mount namespace for /dev/ttyUSB0")
        self.plc = VirtualPlc(self.line.pty_number, self.workdir, keep=100)
        self.relay = Relay(RELAY_PORT, PLC_PORT, random.Random(self.seed + 1))
        self.daemon = Daemon().start()

    def configure(self):
        """Connects the PLC, adds the drives, powers them, homes the V90 and waits
        for the robot state (the daemon reads it 25 s after its start); returns
        the answers that count as normal."""
        gui = new_proxy()
        wait = wait_until
        if not wait(lambda: gui.connectDrivePlc("127.0.0.1", RELAY_PORT, 0) == 0 and gui.isDrivePlcConnected(0) == 1,
                    timeout=30, step=0.2):
            raise RuntimeError("the daemon does not reach virtual-plc through the relay")
        for drive, kind, address in ((CMMT, 2, CMMT_ADDRESS), (V90, 0, str(V90_SLAVE)), (NT60, 1, str(NT60_SLAVE))):
            added = gui.drivePlc_AddDriveToPlc(0, drive, kind, address)
            if added != 0:
                raise RuntimeError("virtual-plc did not take drive %d: %r %r" % (drive, added, self.plc.err.lines[-5:]))
        expected = {"type": {}, "power": {}, "move": {}, "reset": {}}
        for drive in DRIVES:
            if not wait(lambda: gui.drive_GetPosition(0, drive)[0] == 0, timeout=60):
                raise RuntimeError("drive %s does not answer" % NAMES[drive])
            expected["reset"][drive] = gui.drive_SetResetTrigger(0, drive)
            if gui.drive_SetPowerOn(0, drive) != 0:
                raise RuntimeError("drive %s does not power on" % NAMES[drive])
        log("drives connected and powered; waiting for the robot state")
        home = lambda: gui.drive_ExecuteHoming(0, V90, 0, 0.0, 0.0, 0.0, 0, 0.0, 0.0)
        if not wait(lambda: home() != -80, timeout=90, step=0.2):
            raise RuntimeError("the motion gate never opened: %r" % self.daemon.stderr_lines()[-5:])
        for drive in DRIVES:
            expected["type"][drive] = gui.drive_GetDriveType(0, drive)
            expected["power"][drive] = gui.drive_GetPowerStatus(0, drive)
            expected["move"][drive] = gui.drive_MoveAbsolute(0, drive, 1.0, 50.0, 500.0, 500.0)
        gui("close")()
        log("normal answers: %r" % expected)
        if expected["move"][CMMT] != 0 or expected["move"][V90] != 0:
            raise RuntimeError("moves are not taken in the quiet cell: %r" % expected)
        return expected

    # -- faults

    def inject(self, kind):
        duration, detail, value = FAULTS[kind].draw(self.rng, round(self.rng.uniform(1.0, 6.0), 1))
        fault = Fault(kind, time.monotonic(), detail + (" " if detail else "") + "for %.1f s" % duration)
        self.faults.append(fault)
        log("fault %s %s" % (kind, fault.detail))
        self.stop.wait(FAULTS[kind].begin(self, fault, duration, value))
        if FAULTS[kind].end:
            FAULTS[kind].end(self, fault)
        fault.end = time.monotonic()

    def sample(self, label):
        self.samples[label] = {name: (rss_kib(p.pid), descriptors(p.pid))
                               for name, p in (("travix-daemon", self.daemon.process), ("virtual-plc", self.plc))}

    def injector(self, end):
        kinds = list(self.kinds)
        queue = []
        while not self.stop.is_set() and time.monotonic() < end - 15:
            if self.stop.wait(self.rng.uniform(2.0, 6.0)):
                break
            if not queue:
                queue = kinds[:]
                self.rng.shuffle(queue)
            try:
                self.inject(queue.pop())
            except Exception as e:
                log("injecting %s failed: %s: %s" % (self.faults[-1].kind, type(e).__name__, e))
                self.errors.append("injector: %s" % e)
                self.stop.set()
                return
            # A quiet gap at least as long as the recovery of the fault.
            self.stop.wait(FAULTS[self.faults[-1].kind].recovery)

    def run(self):
        self.start()
        expected = self.configure()
        self.gui = Gui(random.Random(self.seed + 2), expected)
        warmup_end = time.monotonic() + 5
        while time.monotonic() < warmup_end:
            self.gui.one_step()
        self.sample("start")
        self.started = time.monotonic()
        end = self.started + self.minutes * 60
        injector = threading.Thread(target=self.injector, args=(end,), daemon=True)
        injector.start()
        next_report = time.monotonic() + 60
        while (time.monotonic() < end and not self.stop.is_set() and self.daemon.process.poll() is None
               and self.plc.poll() is None):
            self.gui.one_step()
            time.sleep(0.01)
            if time.monotonic() > next_report:
                next_report += 60
                log("%d calls, %d faults" % (len(self.gui.calls), len(self.faults)))
        self.stop.set()
        injector.join(60)
        # Quiet to the end: every fault recovered from before the last sample.
        quiet_end = time.monotonic() + 5
        if self.faults and self.faults[-1].end is not None:
            quiet_end = max(quiet_end, self.faults[-1].end + FAULTS[self.faults[-1].kind].recovery)
        while time.monotonic() < quiet_end and self.daemon.process.poll() is None:
            self.gui.one_step()
        self.ended = time.monotonic()
        if self.daemon.process.poll() is None and self.plc.poll() is None:
            self.sample("end")

    def shutdown(self):
        """Stops everything it started; reports the programs that ended by themselves."""
        crashed = []
        self.stop.set()
        if self.daemon is not None and self.daemon.process is not None:
            if self.daemon.process.poll() is not None:
                crashed.append("travix-daemon exit %s" % self.daemon.process.returncode)
            else:
                self.daemon.interrupt()
                status = self.daemon.wait(30)
                if status != 0:
                    crashed.append("travix-daemon stopped with %s" % status)
            self.daemon.stop()
        if self.plc is not None:
            if self.plc.poll() is not None:
                crashed.append("virtual-plc exit %s" % self.plc.poll())
                self.plc.stop()
            else:
                status = self.plc.shut_down(30)
                if status is None:
                    crashed.append("virtual-plc did not stop on SIGINT")
                elif status != 0:
                    crashed.append("virtual-plc stopped with %s" % status)
        for part in (self.relay, self.cmmt, self.line, self.cell):
            if part is not None:
                try:
                    (part.stop if hasattr(part, "stop") else part.close)()
                except Exception as e:  # keep stopping the rest
                    log("stopping %s: %s" % (type(part).__name__, e))
        shutil.rmtree(self.workdir, True)
        return crashed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--faults", default=",".join(FAULTS),
                        help="comma-separated kinds to inject (default: all): " + ", ".join(FAULTS))
    args = parser.parse_args()
    if not in_private_netns():
        print("run through bench/soak: needs the private network namespace of scripts/in-netns.sh")
        return 2
    kinds = [k for k in args.faults.split(",") if k]
    unknown = [k for k in kinds if k not in FAULTS]
    if unknown or not kinds:
        parser.error("unknown fault kinds: %s" % ", ".join(unknown))
    soak = Soak(args.minutes, args.seed if args.seed is not None else random.randrange(1 << 30), kinds)
    crashed = []
    try:
        soak.run()
    except Exception as e:
        log("soak stopped: %s: %s" % (type(e).__name__, e))
        crashed.append("soak: %s" % e)
    finally:
        crashed = soak.shutdown() + crashed + soak.errors
    return 0 if report(soak, crashed) else 1


if __name__ == "__main__":
    sys.exit(main())
