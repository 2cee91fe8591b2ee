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

Every call of the GUI is recorded with its times and result. A failed call
must fall in the window of an injected fault (the fault's duration plus the
time the system is allowed to recover); a move that is not refused with -80
while the controller has been silent longer than the daemon's stall limit
(plus one answer time-out, for which a GUI request may hold the PLC link) is a
motion-gate violation. A robot stop during the busy-line fault must reach the
CMMT and the V90 within its goal (see STOP_GOALS). At the end: calls, failures by fault and reason,
crashes, RSS and descriptors of both programs, verdict (exit status 0 when
everything holds).
"""
import argparse
import collections
import http.client
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "py"))
os.environ.setdefault("TRAVIX_BIN_DIR", os.path.join(HERE, "..", "build", "bin"))

from cmmt_model import CmmtModelProcess  # noqa: E402
from travix_testlib import (CellControl, Daemon, SimLine, in_private_netns, private_dev_available, program,  # noqa: E402
                            rss_kib, start_private_dev_plc, stop_process, wait_until)

PLC_PORT = 44331
RELAY_PORT = 44341
XMLRPC_PORT = 44332
CMMT_ADDRESS = "127.0.0.2"
V90_SLAVE, NT60_SLAVE = 3, 7
# Drive numbers on the virtual PLC.
CMMT, V90, NT60 = 0, 1, 2
DRIVES = (CMMT, V90, NT60)
NAMES = {CMMT: "cmmt", V90: "v90", NT60: "nt60"}

# The daemon's limits (rtde/RtdeSyncRobotState.h, plc/Data.h).
STALL_LIMIT = 1.0
ANSWER_TIMEOUT = 2.0
# Scheduling slack of a loaded machine on top of a limit.
SLACK = 0.5
# How long the system may take to be whole again after a fault has ended:
# RTDE reconnects 1 s after an error (plus the controller's start), drive
# links are supervised every few seconds, the GUI re-powers drives.
RECOVERY = {
    "rtde_drop": 6.0, "rtde_hang": 8.0, "rtde_restart": 8.0,
    "plc_drop": 6.0, "plc_late": 2 * ANSWER_TIMEOUT + 3.0, "plc_garble": 4.0,
    "serial_pull": 12.0, "cmmt_drop": 12.0, "gui_replace": 3.0,
    "rtde_hang_late": 2 * ANSWER_TIMEOUT + 8.0,
    "busy_stops": 12.0,
}
# The busy-line fault: the slot of the V90 nothing answers, and its slave id.
SILENT, SILENT_SLAVE = 3, 9
# Longest time from the cell's stop command to the stop telegram. The soak
# sees the command, not the RTDE package: one package period (8 ms) on top of
# each goal. On the serial line the telegram already on the wire counts too:
# a try at the silent drive waits libmodbus's response time-out (0.5 s).
PACKAGE_PERIOD_MS = 8.0
STOP_GOALS = {"cmmt": 2.0 + PACKAGE_PERIOD_MS, "v90": 8.0 + PACKAGE_PERIOD_MS + 500.0}
# Faults that leave the robot's state unknown: the controller silent.
SILENT_CONTROLLER = ("rtde_hang", "rtde_restart", "rtde_hang_late")
# A GUI call that takes longer than this has hung.
CALL_TIMEOUT = 30.0


def log(text):
    print("[%8.1f] %s" % (time.monotonic() - T0, text), flush=True)


T0 = time.monotonic()


# --- processes --------------------------------------------------------------------------


class CellSim:
    """travix-cellsim with its control socket; can be hung, killed and restarted."""

    def __init__(self, workdir):
        self.control = os.path.join(workdir, "cellsim.control")
        self.process = None
        self.client = None
        self.restarts = 0
        self.start()

    def start(self):
        if os.path.exists(self.control):
            os.unlink(self.control)
        self.process = subprocess.Popen([program("travix-cellsim"), "--control", self.control, "--no-stdin"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        try:
            self.client = CellControl(self.control, timeout=20, reply_timeout=10)
        except ConnectionError:
            raise RuntimeError("travix-cellsim did not start")
        for command in ("robot power-on", "robot play", "robot speed 1.0"):
            answer = self(command)
            if not answer.startswith("ok"):
                raise RuntimeError("travix-cellsim refused %r: %s" % (command, answer))

    def __call__(self, line):
        return self.client(line)

    def hang(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def kill(self):
        self.client.close()
        self.process.send_signal(signal.SIGCONT)
        self.process.kill()
        self.process.wait(20)

    def restart(self):
        self.restarts += 1
        self.start()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.client is not None:
            self.client.close()


class Relay:
    """Lines between travix-daemon (client side) and virtual-plc: requests pass
    unchanged; answer lines pass, are delayed or are garbled. Can drop its
    connections and refuse new ones for a while. One thread, select()."""

    def __init__(self, port, target_port, rng):
        self.target_port = target_port
        self.rng = rng
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(8)
        self.lock = threading.Lock()
        self.delay = 0.0
        self.garble = 0.0     # chance that an answer line is garbled
        self.refusing = False
        self.drop_now = False
        self.pairs = []       # [client, upstream, pending answer bytes, queue of (due, bytes)]
        self.garbled = 0
        self.delayed = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def set(self, delay=0.0, garble=0.0):
        with self.lock:
            self.delay, self.garble = delay, garble

    def drop(self, refuse):
        with self.lock:
            self.drop_now = True
            self.refusing = refuse

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        for pair in self.pairs:
            self._close(pair)
        self.listener.close()

    @staticmethod
    def _close(pair):
        for s in pair[:2]:
            try:
                s.close()
            except OSError:
                pass

    def _garbled(self, line):
        body = bytearray(line.rstrip(b"\n"))
        kind = self.rng.randrange(5)
        if kind == 0 and body:   # one byte replaced
            body[self.rng.randrange(len(body))] = self.rng.choice(b"#?x\x00\xff-;")
        elif kind == 1:          # junk of the same length
            body = bytearray(self.rng.choice(b"0123456789;-.abc\xfe") for _ in range(max(1, len(body))))
        elif kind == 2 and len(body) > 2:  # split in two lines
            cut = self.rng.randrange(1, len(body) - 1)
            body = body[:cut] + b"\n" + body[cut:]
        elif kind == 3:          # a junk line in front of the answer
            body = b"99999;x;\n" + body
        else:                    # field separators lost
            body = body.replace(b";", b",")
        return bytes(body) + b"\n"

    def _run(self):
        while not self.stopping.is_set():
            with self.lock:
                if self.drop_now:
                    for pair in self.pairs:
                        self._close(pair)
                    self.pairs = []
                    self.drop_now = False
                delay, garble, refusing = self.delay, self.garble, self.refusing
            now = time.monotonic()
            wait = 0.05
            for pair in self.pairs:
                if pair[3]:
                    wait = max(0.0, min(wait, pair[3][0][0] - now))
            watched = [self.listener] + [s for pair in self.pairs for s in pair[:2]]
            ready, _, _ = select.select(watched, [], [], wait)
            if self.listener in ready:
                client, _ = self.listener.accept()
                if refusing:
                    client.close()
                else:
                    upstream = socket.socket()
                    try:
                        upstream.settimeout(2)
                        upstream.connect(("127.0.0.1", self.target_port))
                        upstream.setblocking(False)
                        client.setblocking(False)
                        self.pairs.append([client, upstream, b"", collections.deque()])
                    except OSError:
                        client.close()
                        upstream.close()
            dead = []
            now = time.monotonic()
            for pair in self.pairs:
                client, upstream = pair[0], pair[1]
                try:
                    if client in ready:
                        data = client.recv(65536)
                        if not data:
                            raise OSError("client closed")
                        upstream.sendall(data)
                    if upstream in ready:
                        data = upstream.recv(65536)
                        if not data:
                            raise OSError("PLC closed")
                        pair[2] += data
                        while b"\n" in pair[2]:
                            line, pair[2] = pair[2].split(b"\n", 1)
                            line += b"\n"
                            due = now
                            if delay > 0:
                                due = now + delay
                                self.delayed += 1
                            if garble > 0 and self.rng.random() < garble:
                                line = self._garbled(line)
                                self.garbled += 1
                            if pair[3]:
                                due = max(due, pair[3][-1][0])
                            pair[3].append((due, line))
                    while pair[3] and pair[3][0][0] <= now:
                        client.sendall(pair[3].popleft()[1])
                except OSError:
                    dead.append(pair)
            for pair in dead:
                self._close(pair)
                self.pairs.remove(pair)


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


# --- the GUI ----------------------------------------------------------------------------


class TimeoutTransport(xmlrpc.client.Transport):
    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = CALL_TIMEOUT
        return connection


def new_proxy():
    return xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % XMLRPC_PORT, transport=TimeoutTransport())


Call = collections.namedtuple("Call", "start end name kind result failure")


class Gui:
    """The GUI caller: a steady stream of queries and moves on one connection,
    re-made when the PLC link is lost, drives re-powered after a fault."""

    def __init__(self, rng, expected):
        self.rng = rng
        self.expected = expected
        self.proxy = new_proxy()
        self.calls = []
        self.replace = threading.Event()
        self.lock = threading.Lock()
        self.needs_recovery = set()
        self.last_link_check = 0.0

    def calls_so_far(self):
        with self.lock:
            return list(self.calls)

    def call(self, name, kind, *args, check=None):
        start = time.monotonic()
        failure = None
        result = None
        try:
            result = getattr(self.proxy, name)(*args)
            failure = check(result) if check else None
        except xmlrpc.client.Fault as e:
            failure = "fault %s" % e.faultString[:60]
        except (OSError, http.client.HTTPException, xmlrpc.client.Error) as e:
            failure = "%s" % type(e).__name__
            self.proxy = new_proxy()
        end = time.monotonic()
        with self.lock:
            self.calls.append(Call(start, end, name, kind, result, failure))
        if failure and name not in ("isDrivePlcConnected", "connectDrivePlc") and self.link_error(result):
            self.check_link()
        return result, failure

    @staticmethod
    def link_error(result):
        if isinstance(result, list):
            result = result[0] if result else None
        return result in (-20, -20.0, "ERROR_2", "ERROR_3", "ERROR_4")

    def check_link(self):
        """As the plug-in does after a socket error: is the PLC still there?
        If not, connect again (at most twice a second)."""
        now = time.monotonic()
        if now - self.last_link_check < 0.5:
            return
        self.last_link_check = now
        _, failure = self.call("isDrivePlcConnected", "query", 0, check=self.equals(1))
        if failure:
            self.reconnect()

    def equals(self, value):
        return lambda r: None if r == value else "got %r" % (r,)

    def status_ok(self, r):
        return None if isinstance(r, list) and r and r[0] == 0 else "got %r" % (r,)

    def one_step(self):
        if self.replace.is_set():
            self.replace.clear()
            self.proxy("close")()
            self.proxy = new_proxy()
        drive = self.rng.choice(DRIVES)
        pick = self.rng.random()
        if drive in self.needs_recovery and pick < 0.5:
            self.recover(drive)
            return
        if pick < 0.08:
            _, failure = self.call("isDrivePlcConnected", "query", 0, check=self.equals(1))
            if failure:
                self.reconnect()
                self.last_link_check = time.monotonic()
        elif pick < 0.14:
            self.call("drivePlc_GetDeviceName", "query", 0, check=self.equals("VirtualPLC"))
        elif pick < 0.20:
            self.call("drivePlc_GetNumberOfDrives", "query", 0, check=self.equals(len(DRIVES)))
        elif pick < 0.30:
            self.call("drive_GetDriveType", "query", 0, drive, check=self.equals(self.expected["type"][drive]))
        elif pick < 0.50:
            _, failure = self.call("drive_GetPosition", "query", 0, drive, check=self.status_ok)
            if failure:
                self.needs_recovery.add(drive)
        elif pick < 0.60:
            _, failure = self.call("drive_GetPowerStatus", "query", 0, drive,
                                   check=self.equals(self.expected["power"][drive]))
            if failure:
                self.needs_recovery.add(drive)
        elif pick < 0.85:
            target = round(self.rng.uniform(0.0, 5.0), 3)
            _, failure = self.call("drive_MoveAbsolute", "move", 0, drive, target, 50.0, 500.0, 500.0,
                                   check=self.equals(self.expected["move"][drive]))
            if failure:
                self.needs_recovery.add(drive)
        else:
            _, failure = self.call("drive_MoveRelative", "move", 0, drive, round(self.rng.uniform(-0.5, 0.5), 3),
                                   50.0, 500.0, 500.0, check=self.equals(self.expected["move"][drive]))
            if failure:
                self.needs_recovery.add(drive)

    def reconnect(self):
        self.call("connectDrivePlc", "recovery", "127.0.0.1", RELAY_PORT, 0, check=self.equals(0))

    def recover(self, drive):
        """What an operator does after a drive fault: reset, power on, home a V90
        that lost its homing."""
        _, failure = self.call("drive_SetResetTrigger", "recovery", 0, drive,
                               check=self.equals(self.expected["reset"][drive]))
        if not failure:
            _, failure = self.call("drive_SetPowerOn", "recovery", 0, drive, check=self.equals(0))
        if not failure and drive == V90:
            homed, failure = self.call("drive_GetHomingStatus", "recovery", 0, drive)
            if not failure and homed != 1:
                _, failure = self.call("drive_ExecuteHoming", "recovery", 0, drive, 0, 0.0, 0.0, 0.0, 0, 0.0, 0.0,
                                       check=self.equals(0))
        if not failure:
            self.needs_recovery.discard(drive)


def abandon_requests(rng, hold_seconds):
    """Clients that go away in the middle of a request: one sends half a request
    and then nothing for a while, one sends a whole request and closes before
    the answer, one closes half-way through its body."""
    body = xmlrpc.client.dumps((0, rng.choice(DRIVES)), "drive_GetPosition").encode()
    head = ("POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
            "Content-Length: %d\r\n\r\n" % len(body)).encode()
    sockets = []
    try:
        for part in (head + body[: len(body) // 2], head + body, head[: len(head) // 2]):
            s = socket.create_connection(("127.0.0.1", XMLRPC_PORT), timeout=5)
            s.sendall(part)
            sockets.append(s)
        sockets[1].close()
        time.sleep(0.01 + rng.random() * 0.05)
        sockets[2].close()
        time.sleep(hold_seconds)
    finally:
        for s in sockets:
            s.close()


# --- the soak -------------------------------------------------------------------------


class Fault:
    def __init__(self, kind, start, detail):
        self.kind, self.start, self.detail = kind, start, detail
        self.end = None
        self.silent_from = start  # when the controller fell silent

        self.stops = []  # busy_stops: (cmmt ms or None, v90 ms or None) per robot stop

    def window(self):
        return self.start, (self.end if self.end is not None else float("inf")) + RECOVERY[self.kind]


class Soak:
    def __init__(self, minutes, seed, kinds):
        self.minutes = minutes
        self.kinds = kinds
        self.rng = random.Random(seed)
        self.seed = seed
        self.workdir = tempfile.mkdtemp(prefix="travix-soak-")
        self.faults = []
        self.stop = threading.Event()
        self.cell = self.line = self.cmmt = self.plc = self.relay = self.daemon = None
        self.samples = {}
        self.errors = []

    # -- set-up

    def start(self):
        log("starting the cell (seed %d)" % self.seed)
        self.cell = CellSim(self.workdir)
        self.line = SimLine("v90:%d" % V90_SLAVE, "regs:%d" % NT60_SLAVE)
        self.cmmt = CmmtModelProcess(CMMT_ADDRESS)
        if not private_dev_available(self.workdir, self.line.pty_number):
            raise RuntimeError("no private mount namespace for /dev/ttyUSB0")
        self.plc = start_private_dev_plc(self.workdir, self.line.pty_number)
        self.plc_output = []
        for stream in (self.plc.stdout, self.plc.stderr):
            threading.Thread(target=self._drain, args=(stream,), daemon=True).start()
        self.relay = Relay(RELAY_PORT, PLC_PORT, random.Random(self.seed + 1))
        self.daemon = Daemon().start()

    def _drain(self, stream):
        for raw in iter(stream.readline, b""):
            if len(self.plc_output) < 10000:
                self.plc_output.append(raw.decode("utf-8", "replace").rstrip())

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
                raise RuntimeError("virtual-plc did not take drive %d: %r %r" % (drive, added, self.plc_output[-5:]))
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
        rng = self.rng
        duration = round(rng.uniform(1.0, 6.0), 1)
        detail = ""
        if kind in ("plc_late", "plc_garble"):
            # An exchange waits up to the answer time: a shorter window would
            # touch a request or two.
            duration = round(rng.uniform(3.0, 10.0), 1)
        if kind == "plc_late":
            delay = round(rng.choice([rng.uniform(0.2, 1.5), rng.uniform(2.1, 3.5)]), 2)
            detail = "answers %.2f s late" % delay
        elif kind == "plc_garble":
            detail = "garbling 30% of answers"
        elif kind == "plc_drop":
            duration = round(rng.uniform(0.0, 4.0), 1)
        elif kind == "rtde_hang_late":
            duration = round(rng.uniform(3.0, 6.0), 1)
            delay = round(rng.uniform(2.1, 3.5), 2)
            detail = "answers %.2f s late, then the controller hung" % delay
        fault = Fault(kind, time.monotonic(), detail + (" " if detail else "") + "for %.1f s" % duration)
        self.faults.append(fault)
        log("fault %s %s" % (kind, fault.detail))
        if kind == "rtde_drop":
            self.cell("rtde drop")
            duration = 0.0
        elif kind == "rtde_hang":
            self.cell.hang()
        elif kind == "rtde_hang_late":
            self.relay.set(delay=delay)
            self.stop.wait(1.5)
            fault.silent_from = time.monotonic()
            self.cell.hang()
        elif kind == "rtde_restart":
            self.cell.kill()
        elif kind == "plc_drop":
            self.relay.drop(refuse=True)
        elif kind == "plc_late":
            self.relay.set(delay=delay)
        elif kind == "plc_garble":
            self.relay.set(garble=0.3)
        elif kind == "serial_pull":
            self.line.cable(False)
        elif kind == "cmmt_drop":
            self.cmmt.command("drop")
        elif kind == "gui_replace":
            self.gui.replace.set()
            abandon_requests(rng, duration)
            duration = 0.0
        elif kind == "busy_stops":
            self.busy_stops(fault, max(duration, 4.0))
            duration = 0.0
        self.stop.wait(duration)
        if kind in ("rtde_hang", "rtde_hang_late"):
            self.cell.resume()
            self.relay.set()
        elif kind == "rtde_restart":
            self.cell.restart()
        elif kind == "plc_drop":
            with self.relay.lock:
                self.relay.refusing = False
        elif kind in ("plc_late", "plc_garble"):
            self.relay.set()
        elif kind == "serial_pull":
            self.line.cable(True)
        elif kind == "cmmt_drop":
            self.cmmt.command("restore")
        fault.end = time.monotonic()

    def busy_stops(self, fault, duration):
        """Robot stops while GUI requests to a silent V90 and long parameter
        reads keep the serial line busy; each stop's way to the CMMT and the
        V90 is timed from the cell's stop command."""
        gui = new_proxy()
        gui.drivePlc_AddDriveToPlc(0, SILENT, 0, str(SILENT_SLAVE))
        self.line.channel(V90_SLAVE, False)
        done = threading.Event()

        def load(call):
            proxy = new_proxy()
            while not done.is_set():
                try:
                    call(proxy)
                except (OSError, http.client.HTTPException, xmlrpc.client.Error):
                    proxy = new_proxy()
        loads = [threading.Thread(target=load, args=(call,), daemon=True) for call in (
            lambda p: p.drive_GetPosition(0, SILENT), lambda p: p.drive_GetDistancePerMotorRotation(0, V90))]
        for t in loads:
            t.start()
        try:
            end = time.monotonic() + duration
            while time.monotonic() < end and not self.stop.is_set():
                self.stop.wait(0.3)  # the slow calls get under way
                self.line.telegrams()
                before = len(self.cmmt.recorded())
                sent = time.monotonic()
                self.cell("robot safeguard-stop")
                v90 = []

                def v90_stopped():
                    v90.extend(t[4] / 1e6 for t in self.line.telegrams()
                               if t[0] == V90_SLAVE and t[1] in (6, 16) and t[2] == 40100
                               and t[7] and not t[7][0] & 0x4)
                    return bool(v90)

                def cmmt_stop():
                    return next((t.at for t in self.cmmt.recorded()[before:]
                                 if t.function != 3 and t.address == 0 and t.values and not t.values[0] & 1), None)
                wait_until(v90_stopped, timeout=3, step=0.002)
                self.cmmt.wait(lambda: cmmt_stop() is not None, timeout=3)
                at = cmmt_stop()
                fault.stops.append(((at - sent) * 1000 if at is not None else None,
                                    (v90[0] - sent) * 1000 if v90 else None))
                self.stop.wait(0.1)
                self.cell("robot release")
        finally:
            done.set()
            for t in loads:
                t.join(CALL_TIMEOUT)
            self.line.channel(V90_SLAVE, True)
            gui.drivePlc_DeleteDriveFromPlc(0, SILENT)
            gui("close")()

    def stop_violations(self):
        """Stops of the busy-line fault that took longer than their goal or
        never came."""
        found = []
        for fault in self.faults:
            for stop in fault.stops:
                for name, ms in zip(("cmmt", "v90"), stop):
                    if ms is None or ms > STOP_GOALS[name]:
                        found.append((name, ms))
        return found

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
            self.stop.wait(RECOVERY[self.faults[-1].kind])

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
            quiet_end = max(quiet_end, self.faults[-1].end + RECOVERY[self.faults[-1].kind])
        while time.monotonic() < quiet_end and self.daemon.process.poll() is None:
            self.gui.one_step()
        self.ended = time.monotonic()
        if self.daemon.process.poll() is None and self.plc.poll() is None:
            self.sample("end")

    # -- judgement

    def explain(self, call):
        for fault in self.faults:
            start, end = fault.window()
            if call.end >= start and call.start <= end:
                return fault.kind
        return None

    def gate_violations(self):
        """Moves not refused while the controller had been silent (hung or
        gone) for longer than the gate allows and was not back: the stall
        limit, plus one answer time-out for which a GUI request may hold the
        PLC link away from the robot state thread, plus slack."""
        found = []
        for call in self.gui.calls:
            if call.kind != "move" or call.result == -80 or call.result is None:
                continue
            for fault in self.faults:
                if fault.kind in SILENT_CONTROLLER:
                    back = fault.end if fault.end is not None else float("inf")
                    if fault.silent_from + STALL_LIMIT + ANSWER_TIMEOUT + SLACK < call.start < back:
                        found.append((call, fault))
        return found

    def report(self, crashed):
        calls = self.gui.calls if hasattr(self, "gui") else []
        failures = [c for c in calls if c.failure]
        by_fault = collections.Counter()
        unexplained = []
        for call in failures:
            kind = self.explain(call)
            if kind is None:
                unexplained.append(call)
            else:
                by_fault[(kind, call.name, call.failure)] += 1
        violations = self.gate_violations() if calls else []
        lines = ["", "=== travix soak report ===",
                 "duration: %.1f min of faults (seed %d)" % ((self.ended - self.started) / 60.0
                                                            if hasattr(self, "ended") else 0, self.seed)]
        kinds = collections.Counter(f.kind for f in self.faults)
        lines.append("faults injected: %d (%s)" % (len(self.faults), ", ".join(
            "%s %d" % (k, kinds[k]) for k in RECOVERY)))
        lines.append("fault timeline (s after the first fault-free call): " + "; ".join(
            "%.0f %s" % (f.start - self.started, f.kind) for f in self.faults))
        lines.append("calls made: %d (%d queries, %d moves, %d recovery calls); failed: %d" % (
            len(calls), sum(c.kind == "query" for c in calls), sum(c.kind == "move" for c in calls),
            sum(c.kind == "recovery" for c in calls), len(failures)))
        lines.append("failures by the fault window they fall in:")
        per_kind = collections.Counter()
        for (kind, _, _), n in by_fault.items():
            per_kind[kind] += n
        for kind in RECOVERY:
            if per_kind[kind]:
                reasons = collections.Counter()
                for (k, name, failure), n in by_fault.items():
                    if k == kind:
                        reasons[failure if len(failure) < 40 else failure[:40] + "..."] += n
                lines.append("  %-13s %5d  %s" % (kind, per_kind[kind], ", ".join(
                    "%s x%d" % (r, n) for r, n in reasons.most_common(6))))
        lines.append("unexplained failures: %d" % len(unexplained))
        for call in unexplained[:20]:
            lines.append("  at %.1f s: %s -> %s (%.2f s)" % (call.start - T0, call.name, call.failure,
                                                             call.end - call.start))
        refused = sum(1 for c in calls if c.kind == "move" and c.result == -80)
        lines.append("moves refused with -80: %d; motion gate open while the robot state was unknown: %d"
                     % (refused, len(violations)))
        for call, fault in violations[:10]:
            lines.append("  %s -> %r sent %.2f s after the controller fell silent (%s)" % (
                call.name, call.result, call.start - fault.silent_from, fault.kind))
        stops = [stop for fault in self.faults for stop in fault.stops]
        late = self.stop_violations()
        for index, name in enumerate(("cmmt", "v90")):
            times = sorted(stop[index] for stop in stops if stop[index] is not None)
            if times:
                lines.append("robot stops while the line was busy, cell command -> %s stop telegram: p50 %.2f ms, "
                             "p99 %.2f ms, max %.2f ms (n=%d); goal %.0f ms" % (
                                 name, times[len(times) // 2], times[min(len(times) - 1, int(0.99 * len(times)))],
                                 times[-1], len(times), STOP_GOALS[name]))
        lines.append("stops over their goal or missing: %d%s" % (len(late), (" (" + ", ".join(
            "%s %s" % (name, "missing" if ms is None else "%.1f ms" % ms) for name, ms in late[:10]) + ")")
            if late else ""))
        lines.append("crashes: %d%s" % (len(crashed), (" (" + ", ".join(crashed) + ")") if crashed else ""))
        lines.append("controller restarts: %d; relay: %d answers delayed, %d garbled" % (
            self.cell.restarts if self.cell else 0, self.relay.delayed if self.relay else 0,
            self.relay.garbled if self.relay else 0))
        flat = True
        for name in ("travix-daemon", "virtual-plc"):
            start = self.samples.get("start", {}).get(name)
            end = self.samples.get("end", {}).get(name)
            if start and end:
                grew = end[0] - start[0]
                ok = end[1] <= start[1] and grew <= max(1024, start[0] // 20)
                flat = flat and ok
                lines.append("%-14s RSS %d -> %d KiB, descriptors %d -> %d: %s" % (
                    name, start[0], end[0], start[1], end[1], "flat" if ok else "GROWING"))
            else:
                flat = False
                lines.append("%-14s no end sample" % name)
        passed = not unexplained and not violations and not crashed and flat and not late
        lines.append("verdict: %s" % ("PASS" if passed else "FAIL"))
        print("\n".join(lines), flush=True)
        return passed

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
                crashed.append("virtual-plc exit %s" % self.plc.returncode)
            else:
                self.plc.send_signal(signal.SIGINT)
                try:
                    if self.plc.wait(30) != 0:
                        crashed.append("virtual-plc stopped with %s" % self.plc.returncode)
                except subprocess.TimeoutExpired:
                    crashed.append("virtual-plc did not stop on SIGINT")
            stop_process(self.plc)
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
    parser.add_argument("--faults", default=",".join(RECOVERY),
                        help="comma-separated kinds to inject (default: all): " + ", ".join(RECOVERY))
    args = parser.parse_args()
    if not in_private_netns():
        print("run through bench/soak: needs the private network namespace of scripts/in-netns.sh")
        return 2
    kinds = [k for k in args.faults.split(",") if k]
    unknown = [k for k in kinds if k not in RECOVERY]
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
    return 0 if soak.report(crashed) else 1


if __name__ == "__main__":
    sys.exit(main())
