"""The soak's faults: one entry each in FAULTS, with how long the system may
take to be whole again after it has ended, how its length and detail are
drawn, how it begins and how it ends. Each works on the soak's cell (see
soak.py): `cell`, `line`, `cmmt`, `relay`, `gui` and the event `stop`."""
import http.client
import threading
import time
import xmlrpc.client

from soak_gui import CALL_TIMEOUT, V90, abandon_requests, new_proxy
from travix_harness.process import wait_until

# The daemon's limits (rtde/RtdeSyncRobotState.h, plc/Data.h).
STALL_LIMIT = 1.0
ANSWER_TIMEOUT = 2.0
V90_SLAVE, NT60_SLAVE = 3, 7
# The busy-line fault: the slot of the V90 nothing answers, and its slave id.
SILENT, SILENT_SLAVE = 3, 9
# Longest time from the cell's stop command to the stop telegram. The soak
# sees the command, not the RTDE package: one package period (8 ms) on top of
# each goal. On the serial line the telegram already on the wire counts too:
# a try at the silent drive waits libmodbus's response time-out (0.5 s).
PACKAGE_PERIOD_MS = 8.0
STOP_GOALS = {"cmmt": 2.0 + PACKAGE_PERIOD_MS, "v90": 8.0 + PACKAGE_PERIOD_MS + 500.0}


class Fault:
    """One injected fault: its kind, when it began and ended, when the
    controller fell silent, and the robot stops it timed."""

    def __init__(self, kind, start, detail):
        self.kind, self.start, self.detail = kind, start, detail
        self.end = None
        self.silent_from = start  # when the controller fell silent
        self.stops = []  # busy_stops: (cmmt ms or None, v90 ms or None) per robot stop

    def window(self):
        return self.start, (self.end if self.end is not None else float("inf")) + FAULTS[self.kind].recovery


class Kind:
    """A kind of fault. `draw(rng, duration)` gives (duration, detail, value)
    from the length drawn for every fault; `begin(soak, fault, duration,
    value)` injects it and gives how long to wait before `end(soak, fault)`.
    `silences_controller`: the robot's state is unknown meanwhile."""

    def __init__(self, recovery, begin, end=None, draw=None, silences_controller=False):
        self.recovery, self.begin, self.end = recovery, begin, end
        self.draw = draw or (lambda rng, duration: (duration, "", None))
        self.silences_controller = silences_controller


def late_answers(rng, duration):
    # An exchange waits up to the answer time: a shorter window would touch a
    # request or two.
    duration = round(rng.uniform(3.0, 10.0), 1)
    delay = round(rng.choice([rng.uniform(0.2, 1.5), rng.uniform(2.1, 3.5)]), 2)
    return duration, "answers %.2f s late" % delay, delay


def garbled_answers(rng, duration):
    return round(rng.uniform(3.0, 10.0), 1), "garbling 30% of answers", None


def late_then_hung(rng, duration):
    duration = round(rng.uniform(3.0, 6.0), 1)
    delay = round(rng.uniform(2.1, 3.5), 2)
    return duration, "answers %.2f s late, then the controller hung" % delay, delay


def busy_stops(soak, fault, duration, value):
    """Robot stops while GUI requests to a silent V90 and long parameter
    reads keep the serial line busy; each stop's way to the CMMT and the V90
    is timed from the cell's stop command."""
    duration = max(duration, 4.0)
    gui = new_proxy()
    gui.drivePlc_AddDriveToPlc(0, SILENT, 0, str(SILENT_SLAVE))
    soak.line.channel(V90_SLAVE, False)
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
        while time.monotonic() < end and not soak.stop.is_set():
            soak.stop.wait(0.3)  # the slow calls get under way
            soak.line.telegrams()
            before = len(soak.cmmt.recorded())
            sent = time.monotonic()
            soak.cell("robot safeguard-stop")
            v90 = []

            def v90_stopped():
                v90.extend(t[4] / 1e6 for t in soak.line.telegrams()
                           if t[0] == V90_SLAVE and t[1] in (6, 16) and t[2] == 40100
                           and t[7] and not t[7][0] & 0x4)
                return bool(v90)

            def cmmt_stop():
                return next((t.at for t in soak.cmmt.recorded()[before:]
                             if t.function != 3 and t.address == 0 and t.values and not t.values[0] & 1), None)
            wait_until(v90_stopped, timeout=3, step=0.002)
            soak.cmmt.wait(lambda: cmmt_stop() is not None, timeout=3)
            at = cmmt_stop()
            fault.stops.append(((at - sent) * 1000 if at is not None else None,
                                (v90[0] - sent) * 1000 if v90 else None))
            soak.stop.wait(0.1)
            soak.cell("robot release")
    finally:
        done.set()
        for t in loads:
            t.join(CALL_TIMEOUT)
        soak.line.channel(V90_SLAVE, True)
        gui.drivePlc_DeleteDriveFromPlc(0, SILENT)
        gui("close")()
    return 0.0


def stop_violations(faults):
    """Stops of the busy-line fault that took longer than their goal or never came."""
    found = []
    for fault in faults:
        for stop in fault.stops:
            for name, ms in zip(("cmmt", "v90"), stop):
                if ms is None or ms > STOP_GOALS[name]:
                    found.append((name, ms))
    return found


def act(action, lasts=True):
    """The beginning of a fault that does action(soak, value) and then lasts
    the duration drawn (or, not `lasts`, is over at once)."""
    def begin(soak, fault, duration, value):
        action(soak, value)
        return duration if lasts else 0.0
    return begin


def hang_late(soak, fault, duration, delay):
    soak.relay.set(delay=delay)
    soak.stop.wait(1.5)
    fault.silent_from = time.monotonic()
    soak.cell.hang()
    return duration


def replace_gui(soak, fault, duration, value):
    soak.gui.replace.set()
    abandon_requests(soak.rng, duration)
    return 0.0


def resume(soak, fault):
    soak.cell.resume()
    soak.relay.set()


def accept_again(soak, fault):
    with soak.relay.lock:
        soak.relay.refusing = False


def relay_normal(soak, fault):
    soak.relay.set()


# Recovery times: RTDE reconnects 1 s after an error (plus the controller's
# start), drive links are supervised every few seconds, the GUI re-powers
# drives.
FAULTS = {
    # The RTDE connection dropped.
    "rtde_drop": Kind(6.0, act(lambda soak, value: soak.cell("rtde drop"), lasts=False)),
    # The controller hung (SIGSTOP).
    "rtde_hang": Kind(8.0, act(lambda soak, value: soak.cell.hang()), resume, silences_controller=True),
    # The controller killed, and started again.
    "rtde_restart": Kind(8.0, act(lambda soak, value: soak.cell.kill()), lambda soak, fault: soak.cell.restart(),
                         silences_controller=True),
    # The PLC connection dropped, and new ones refused for a while.
    "plc_drop": Kind(6.0, act(lambda soak, value: soak.relay.drop(refuse=True)), accept_again,
                     draw=lambda rng, duration: (round(rng.uniform(0.0, 4.0), 1), "", None)),
    # Late answer lines.
    "plc_late": Kind(2 * ANSWER_TIMEOUT + 3.0, act(lambda soak, delay: soak.relay.set(delay=delay)), relay_normal,
                     draw=late_answers),
    # Garbled answer lines.
    "plc_garble": Kind(4.0, act(lambda soak, value: soak.relay.set(garble=0.3)), relay_normal,
                       draw=garbled_answers),
    # The serial cable pulled.
    "serial_pull": Kind(12.0, act(lambda soak, value: soak.line.cable(False)),
                        lambda soak, fault: soak.line.cable(True)),
    # The CMMT link lost.
    "cmmt_drop": Kind(12.0, act(lambda soak, value: soak.cmmt.command("drop")),
                      lambda soak, fault: soak.cmmt.command("restore")),
    # The GUI client replaced in the middle of requests.
    "gui_replace": Kind(3.0, replace_gui),
    # Late answer lines, then the controller hung.
    "rtde_hang_late": Kind(2 * ANSWER_TIMEOUT + 8.0, hang_late, resume, draw=late_then_hung,
                           silences_controller=True),
    # Robot stops while the serial line is busy.
    "busy_stops": Kind(12.0, busy_stops),
}
