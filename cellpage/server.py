#!/usr/bin/env python3
"""travix-cellpage: the simulated cell live in a browser.

  server.py --cell SOCKET [--port N] [--daemon URL] [--url-file FILE]

Serves one page on 127.0.0.1 (port 44380 unless --port) that shows the cell
that scripts/run.sh plays (the robot, the three drives, a plot of the last
30 s, the events) and lets a person drive it:

- the robot and the cell's faults through travix-cellsim's control socket
  (SOCKET), as the demo does;
- the drives only through travix-daemon over XML-RPC, as the teach-pendant
  plug-in does: nothing here moves an axis past Travix.

The cell is read every 20 ms over its control socket; what Travix itself
reports about each drive once a second, as a plug-in's status view would.
Updates reach the page as Server-Sent Events. Standard library only; the
plotting library (uPlot) comes from npm into node_modules/ beside this file
and is served from here, so the page loads nothing from elsewhere.
"""
import argparse
import json
import os
import queue
import signal
import sys
import threading
import time
import xmlrpc.client
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cellstate import CellEvents, SAMPLE_PERIOD, parse_axis_state, parse_robot_state
# On PYTHONPATH (scripts/run.sh): the cell run.sh sets up, and its control socket's client.
from demo import DAEMON_URL, DRIVES, PLC
from travix_harness.cell import CellControl

HERE = os.path.dirname(os.path.abspath(__file__))

HOST = "127.0.0.1"
PORT = 44380
# What Travix reports about the drives is read this often (a plug-in's status view).
DAEMON_PERIOD = 1.0
# Samples kept for a page that connects (the plot shows the last 30 s).
HISTORY_SECONDS = 35.0
# A comment line on an idle event stream, so that a dead page is noticed.
KEEPALIVE_SECONDS = 15.0
# How long the page server waits for an answer of the cell or the daemon.
CELL_REPLY_TIMEOUT = 5.0
DAEMON_TIMEOUT = 5.0
# Ends of travel a jog runs towards (units); the jog stops when the button is let go.
JOG_LIMIT = 1.0
EVENTS_KEPT = 200
CALLS_KEPT = 100

STATIC = {
    "/": ("static/index.html", "text/html; charset=utf-8"),
    "/page.js": ("static/page.js", "text/javascript; charset=utf-8"),
    "/page.css": ("static/page.css", "text/css; charset=utf-8"),
    "/uPlot.iife.min.js": ("node_modules/uplot/dist/uPlot.iife.min.js", "text/javascript; charset=utf-8"),
    "/uPlot.min.css": ("node_modules/uplot/dist/uPlot.min.css", "text/css; charset=utf-8"),
}

ROBOT_ACTIONS = ("power-on", "power-off", "play", "pause", "stop", "safeguard-stop", "emergency-stop", "release")


def log(text):
    print("(II) [cellpage] " + text, flush=True)


def log_error(text):
    print("(EE) [cellpage] " + text, file=sys.stderr, flush=True)


def wall_clock():
    now = time.time()
    return time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d" % (int(now * 1000) % 1000)


class TimeoutTransport(xmlrpc.client.Transport):
    """HTTP to the daemon that gives up after DAEMON_TIMEOUT."""

    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = DAEMON_TIMEOUT
        return connection


class Hub:
    """What the pages are told: the recent samples, events and call results,
    and one queue per connected page."""

    def __init__(self):
        self.lock = threading.Lock()
        self.pages = []
        self.samples = []
        self.events = {}
        self.calls = []
        self.travix = {}
        self.closed = False

    def subscribe(self, hello):
        pending = queue.Queue()
        with self.lock:
            hello.update(samples=list(self.samples), events=list(self.events.values()),
                         calls=list(self.calls), travix=dict(self.travix))
            pending.put(("hello", hello))
            if self.closed:
                pending.put(None)
            self.pages.append(pending)
        return pending

    def unsubscribe(self, pending):
        with self.lock:
            if pending in self.pages:
                self.pages.remove(pending)

    def _send(self, kind, data):
        for pending in self.pages:
            pending.put((kind, data))

    def sample(self, sample):
        with self.lock:
            self.samples.append(sample)
            while self.samples and self.samples[0]["t"] < sample["t"] - HISTORY_SECONDS:
                self.samples.pop(0)
            self._send("sample", sample)

    def event(self, event):
        with self.lock:
            self.events[event["id"]] = event
            while len(self.events) > EVENTS_KEPT:
                self.events.pop(next(iter(self.events)))
            self._send("event", event)

    def call(self, record):
        with self.lock:
            self.calls.append(record)
            del self.calls[:-CALLS_KEPT]
            self._send("call", record)

    def travix_view(self, name, view):
        with self.lock:
            self.travix[name] = view
            self._send("travix", {"name": name, **view})

    def close(self):
        with self.lock:
            self.closed = True
            for pending in self.pages:
                pending.put(None)


class Cell:
    """travix-cellsim's control socket, one command at a time for all threads."""

    def __init__(self, path):
        self.control = CellControl(path, reply_timeout=CELL_REPLY_TIMEOUT)
        self.lock = threading.Lock()

    def __call__(self, line):
        with self.lock:
            return self.control(line)


class PageServer:
    def __init__(self, cell_path, daemon_url, clock=time.monotonic):
        self.cell_path = cell_path
        self.daemon_url = daemon_url
        self.clock = clock
        self.start = clock()
        self.hub = Hub()
        self.stop = threading.Event()
        self.failure = None
        self.drives = {d["name"]: d for d in DRIVES}
        self.sampler_cell = Cell(cell_path)
        self.command_cell = Cell(cell_path)
        self.jogging = {}

    def now(self):
        return round(self.clock() - self.start, 4)

    def description(self):
        return {"drives": [{"name": d["name"], "make": d["make"], "slot": d["slot"], "address": d["address"],
                            "plc": PLC, "commanded": d["make"] != "nt60"} for d in DRIVES],
                "sample_period": SAMPLE_PERIOD, "daemon_period": DAEMON_PERIOD, "jog_limit": JOG_LIMIT,
                "daemon": self.daemon_url,
                # The wall clock at t = 0 of the samples' times, for the page's clock labels.
                "epoch": time.time() - (self.clock() - self.start)}

    # ---- reading the cell ----------------------------------------------------

    def read_cell(self):
        robot = parse_robot_state(self.sampler_cell("robot state"))
        axes = {}
        for name in self.drives:
            axes[name] = parse_axis_state(self.sampler_cell("axis %s state" % name))
        if robot is None or None in axes.values():
            return None
        return {"t": self.now(), "robot": robot, "axes": axes}

    def sample_loop(self):
        events = CellEvents([d["name"] for d in DRIVES])
        clocks = {}
        next_time = self.clock()
        try:
            while not self.stop.is_set():
                sample = self.read_cell()
                if sample is None:
                    raise ConnectionError("travix-cellsim gave an answer that is not a state")
                self.hub.sample(sample)
                if events.previous is None:
                    self.hub.event(first_event(sample))
                for event in events.feed(sample):
                    # An event keeps the wall-clock time it first happened at.
                    event["clock"] = clocks.setdefault(event["id"], wall_clock())
                    if len(clocks) > EVENTS_KEPT:
                        clocks.pop(next(iter(clocks)))
                    self.hub.event(event)
                next_time += SAMPLE_PERIOD
                late = self.clock() - next_time
                if late > SAMPLE_PERIOD:
                    next_time = self.clock()  # fell behind: no burst
                self.stop.wait(max(0.0, next_time - self.clock()))
        except (OSError, ValueError) as e:
            if not self.stop.is_set():
                self.fail("the cell stopped answering: %s" % e)

    # ---- what Travix reports ---------------------------------------------------

    def daemon(self):
        # One proxy per use: xmlrpc.client's proxies are not to be shared between threads.
        return xmlrpc.client.ServerProxy(self.daemon_url, transport=TimeoutTransport())

    def daemon_view(self, proxy, drive):
        slot = drive["slot"]
        try:
            bits = proxy.drive_GetStatusBits(PLC, slot)
            position = proxy.drive_GetPosition(PLC, slot)
            # The drives' bus watchdog, as the plug-in keeps it: a jog whose
            # page went away stops here.
            watchdog = proxy.drive_ResetBusWatchdog(PLC, slot)
        except (OSError, xmlrpc.client.Error) as e:
            return {"reachable": False, "error": str(e)}
        view = {"reachable": True, "status": bits[0] if bits else None, "watchdog": watchdog,
                "position_status": position[0] if position else None}
        if len(bits) == 6 and bits[0] == 0:
            view.update(zip(("powered", "fault", "in_target", "stationary", "homed"), bits[1:6]))
        if len(position) == 2 and position[0] == 0:
            view["position"] = position[1]
        return view

    def daemon_loop(self):
        proxy = None
        while not self.stop.wait(0 if proxy is None else DAEMON_PERIOD):
            proxy = self.daemon()
            for drive in DRIVES:
                self.hub.travix_view(drive["name"], {"t": self.now(), **self.daemon_view(proxy, drive)})

    # ---- what the page asks for ----------------------------------------------

    def record(self, target, command, result, ok, started, quiet=False):
        record = {"t": self.now(), "clock": wall_clock(), "target": target, "command": command,
                  "result": result, "ok": ok, "ms": round((self.clock() - started) * 1000, 1)}
        if not quiet or not ok:
            self.hub.call(record)
        return record

    def cell_command(self, line):
        started = self.clock()
        try:
            answer = self.command_cell(line)
        except OSError as e:
            answer = "error %s" % e
        return self.record("cell", line, answer, answer.startswith("ok"), started)

    def robot(self, request):
        action = request.get("action")
        if action == "speed":
            speed = number(request, "speed")
            if speed is None or not 0.0 <= speed <= 1.0:
                return None
            return self.cell_command("robot speed %.3f" % speed)
        if action not in ROBOT_ACTIONS:
            return None
        return self.cell_command("robot " + action)

    def fault(self, request):
        name = request.get("axis")
        if name not in self.drives:
            return None
        action = request.get("action")
        if action == "fault":
            code = number(request, "code")
            if code is None or code != int(code) or not 1 <= code <= 65535:
                return None
            return self.cell_command("axis %s fault %d" % (name, code))
        if action in ("link-down", "link-up"):
            return self.cell_command("axis %s link %s" % (name, action[5:]))
        return None

    def drive_call(self, request):
        name = request.get("axis")
        if name not in self.drives:
            return None
        slot = self.drives[name]["slot"]
        action = request.get("action")
        args = None
        quiet = False
        if action == "power-on":
            method, args = "drive_SetPowerOn", (PLC, slot)
        elif action == "power-off":
            method, args = "drive_SetPowerOff", (PLC, slot)
        elif action == "reset":
            method, args = "drive_SetResetTrigger", (PLC, slot)
        elif action == "halt":
            method, args = "drive_SetHaltTrigger", (PLC, slot)
        elif action == "home":
            method, args = "drive_ExecuteHoming", (PLC, slot, 0, 0.0, 0.0, 0.0, 0, 0.0, 0.0)
        elif action == "move":
            values = [number(request, k) for k in ("position", "velocity", "acceleration")]
            if None in values or not values[1] > 0 or not values[2] > 0:
                return None
            method, args = "drive_MoveAbsolute", (PLC, slot, values[0], values[1], values[2], values[2])
        elif action == "jog":
            direction = request.get("direction")
            values = [number(request, k) for k in ("velocity", "acceleration")]
            if direction not in (0, 1, 2) or None in values or not values[0] > 0 or not values[1] > 0:
                return None
            # Repeated while the button is held: only the first call of a jog
            # and its end go into the page's list of calls.
            quiet = direction != 0 and self.jogging.get(name) == direction
            self.jogging[name] = direction
            method, args = "drive_MoveJog", (PLC, slot, direction, values[0], values[1], values[1],
                                             JOG_LIMIT, -JOG_LIMIT)
        else:
            return None
        if action != "jog":
            self.jogging.pop(name, None)
        command = "%s(%s)" % (method, ", ".join(format_argument(a) for a in args))
        started = self.clock()
        try:
            result = getattr(self.daemon(), method)(*args)
            ok = result == 0
        except (OSError, xmlrpc.client.Error) as e:
            result, ok = "no answer: %s" % e, False
        return self.record("travix " + name, command, result, ok, started, quiet)

    def fail(self, why):
        if self.failure is None:
            self.failure = why
        self.stop.set()


def first_event(sample):
    """The cell as the page server found it, at the top of the event list."""
    robot = sample["robot"]
    return {"id": 0, "t": sample["t"], "kind": "info", "clock": wall_clock(),
            "text": "page server started: robot power %s, program %s, safety %s, speed slider %.0f %%"
                    % ("on" if robot["power"] else "off", robot["program"], robot["safety"], robot["speed"] * 100)}


def number(request, key):
    value = request.get(key)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    value = float(value)
    return value if value == value and abs(value) != float("inf") else None


def format_argument(value):
    return "%g" % value if isinstance(value, float) else str(value)


class Handler(BaseHTTPRequestHandler):
    server_version = "travix-cellpage"
    protocol_version = "HTTP/1.1"
    page = None  # the PageServer, set by serve()

    def log_message(self, format, *args):
        pass  # no line per request

    def host_allowed(self):
        # Names this server answers to: a page from elsewhere that reaches it
        # under another name (DNS rebinding) is refused.
        port = self.server.server_address[1]
        return self.headers.get("Host") in ("127.0.0.1:%d" % port, "localhost:%d" % port)

    def reply(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if not self.host_allowed():
            return self.reply(HTTPStatus.FORBIDDEN, {"error": "unknown host"})
        if self.path == "/events":
            return self.stream()
        if self.path not in STATIC:
            return self.reply(HTTPStatus.NOT_FOUND, {"error": "no such page"})
        file, content_type = STATIC[self.path]
        try:
            with open(os.path.join(HERE, file), "rb") as f:
                body = f.read()
        except OSError:
            return self.reply(HTTPStatus.NOT_FOUND, {"error": "missing " + file + " (scripts/setup.sh installs it)"})
        self.reply(HTTPStatus.OK, body, content_type)

    def do_POST(self):
        # Only JSON from this server's own page: a form or a plain-text request
        # from a page elsewhere is refused (a JSON request from elsewhere needs
        # a preflight this server never grants).
        origin = self.headers.get("Origin")
        if not self.host_allowed() or (origin is not None and origin != "http://" + self.headers.get("Host")):
            return self.reply(HTTPStatus.FORBIDDEN, {"error": "requests come from the page itself"})
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return self.reply(HTTPStatus.UNSUPPORTED_MEDIA_TYPE, {"error": "JSON only"})
        try:
            length = int(self.headers.get("Content-Length", "0"))
            request = json.loads(self.rfile.read(length)) if 0 < length <= 4096 else None
        except (ValueError, OSError):
            request = None
        routes = {"/api/robot": self.page.robot, "/api/fault": self.page.fault, "/api/drive": self.page.drive_call}
        if self.path not in routes:
            return self.reply(HTTPStatus.NOT_FOUND, {"error": "no such action"})
        record = routes[self.path](request) if isinstance(request, dict) else None
        if record is None:
            return self.reply(HTTPStatus.BAD_REQUEST, {"error": "not an action of this page"})
        self.reply(HTTPStatus.OK, record)

    def stream(self):
        self.send_response(HTTPStatus.OK)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.close_connection = True
        pending = self.page.hub.subscribe(self.page.description())
        try:
            while True:
                try:
                    item = pending.get(timeout=KEEPALIVE_SECONDS)
                except queue.Empty:
                    self.wfile.write(b": keep-alive\n\n")
                    self.wfile.flush()
                    continue
                if item is None:
                    return
                kind, data = item
                self.wfile.write(("event: %s\ndata: %s\n\n" % (kind, json.dumps(data, separators=(",", ":"))))
                                 .encode())
                self.wfile.flush()
        except OSError:
            pass  # the page went away
        finally:
            self.page.hub.unsubscribe(pending)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(args):
    try:
        page = PageServer(args.cell, args.daemon)
    except ConnectionError as e:
        log_error(str(e))
        return 1
    Handler.page = page
    try:
        server = Server((HOST, args.port), Handler)
    except OSError as e:
        log_error("cannot listen on %s:%d: %s" % (HOST, args.port, e))
        return 1

    def on_signal(*_):
        page.stop.set()
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    threads = [threading.Thread(target=page.sample_loop, name="sampler"),
               threading.Thread(target=page.daemon_loop, name="travix"),
               threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, name="http")]
    for thread in threads:
        thread.start()
    url = "http://%s:%d/" % (HOST, args.port)
    if args.url_file:
        with open(args.url_file, "w") as f:
            f.write(url + "\n")
    log("the cell live in a browser: " + url)
    if not os.path.exists(os.path.join(HERE, STATIC["/uPlot.iife.min.js"][0])):
        log_error("no plots: uPlot is missing from cellpage/node_modules (bash scripts/setup.sh installs it)")
    page.stop.wait()
    page.hub.close()
    server.shutdown()
    for thread in threads:
        thread.join()
    server.server_close()
    if page.failure:
        log_error(page.failure)
        return 1
    log("stopped")
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="travix-cellpage", description=__doc__.split("\n\n")[0])
    parser.add_argument("--cell", required=True, help="travix-cellsim's control socket")
    parser.add_argument("--port", type=int, default=PORT, help="port on %s (default %d)" % (HOST, PORT))
    parser.add_argument("--daemon", default=DAEMON_URL, help="travix-daemon's XML-RPC address")
    parser.add_argument("--url-file", help="write the page's address into this file once it is served")
    return serve(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
