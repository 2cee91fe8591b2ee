"""The soak's GUI: a caller making a steady stream of queries and moves over
XML-RPC as the teach-pendant plug-in does, every call recorded with its
times and result; and clients that go away in the middle of a request."""
import collections
import http.client
import socket
import threading
import time
import xmlrpc.client

XMLRPC_PORT = 44332
# travix-daemon reaches virtual-plc through the soak's relay on this port.
RELAY_PORT = 44341
# Drive numbers on the virtual PLC.
CMMT, V90, NT60 = 0, 1, 2
DRIVES = (CMMT, V90, NT60)
NAMES = {CMMT: "cmmt", V90: "v90", NT60: "nt60"}
# A GUI call that takes longer than this has hung.
CALL_TIMEOUT = 30.0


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
