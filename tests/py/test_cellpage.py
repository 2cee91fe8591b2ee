"""The live page's server (cellpage/server.py) without a browser: the events
it finds in the cell's samples, and the server as a process against a real
travix-cellsim: what it streams, what it passes on to the cell and to
travix-daemon, and what it refuses."""
import http.client
import json
import os
import signal
import subprocess
import sys
import threading
import unittest

import cellstate  # cellpage/, on PYTHONPATH as the harness is
from travix_harness.cell import CellSim
from travix_harness.process import ROOT, in_private_netns

CELLPAGE = os.path.join(ROOT, "cellpage")

AXES = ("v90", "cmmt", "nt60")
PORT = 44380


def robot(safety="normal", speed=1.0, power=True, program="playing"):
    return {"power": power, "program": program, "safety": safety, "reduced": safety == "reduced", "speed": speed}


def axis(position=0.0, velocity=0.0, fault=False, code=0, link=True):
    return {"position": position, "velocity": velocity, "target": 0.0, "powered": True, "in_target": False,
            "stationary": velocity == 0.0, "homed": True, "homing": False, "fault": fault, "fault_code": code,
            "link": link}


def sample(t, robot_state, **axes):
    return {"t": t, "robot": robot_state, "axes": {name: axes.get(name, axis()) for name in AXES}}


class CellEventsTest(unittest.TestCase):
    def feed(self, events, *samples):
        out = []
        for s in samples:
            out += events.feed(s)
        return out

    def test_a_stop_gives_each_axis_its_braking_times_and_the_release_follows(self):
        events = cellstate.CellEvents(AXES)
        moving = dict(v90=axis(0.5, 0.2), cmmt=axis(0.3, -0.15))
        self.feed(events, sample(10.0, robot(), **moving))
        stop = self.feed(events, sample(10.02, robot("safeguard stop"), **moving))
        self.assertEqual([(e["kind"], e["text"], e["done"]) for e in stop], [("stop", "safeguard stop", False)])
        # The v90 keeps its speed for two samples, then brakes; the cmmt brakes at once.
        later = self.feed(events,
                          sample(10.04, robot("safeguard stop"), v90=axis(0.504, 0.2), cmmt=axis(0.297, -0.1)),
                          sample(10.06, robot("safeguard stop"), v90=axis(0.508, 0.2), cmmt=axis(0.295, 0.0)),
                          sample(10.08, robot("safeguard stop"), v90=axis(0.511, 0.1), cmmt=axis(0.295, 0.0)),
                          sample(10.10, robot("safeguard stop"), v90=axis(0.512, 0.0), cmmt=axis(0.295, 0.0)),
                          sample(10.50, robot("normal"), v90=axis(0.512, 0.0), cmmt=axis(0.295, 0.0)))
        final = [e for e in later if e["id"] == stop[0]["id"]][-1]
        self.assertTrue(final["done"])
        braking = {a["axis"]: a for a in final["axes"]}
        self.assertEqual((braking["v90"]["braking_ms"], braking["v90"]["stood_ms"]), (60.0, 80.0))
        self.assertAlmostEqual(braking["v90"]["distance"], 0.012)
        self.assertEqual((braking["cmmt"]["braking_ms"], braking["cmmt"]["stood_ms"]), (20.0, 40.0))
        self.assertAlmostEqual(braking["cmmt"]["speed"], -0.15)
        self.assertEqual((braking["nt60"]["state"], braking["nt60"]["stood_ms"]), ("standing", None))
        self.assertEqual(later[-1]["text"], "release")

    def test_robot_changes_faults_and_links_are_events(self):
        cases = [  # (robot before, robot after, axes after, texts)
            (robot(), robot(power=False, program="stopped"), {}, ["robot power off", "program stopped"]),
            (robot(), robot("emergency stop", power=False), {}, ["robot power off", "emergency stop"]),
            (robot(), robot("reduced"), {}, ["reduced mode on"]),
            (robot(), robot(), {"v90": axis(fault=True, code=7)}, ["v90: drive fault 7"]),
            (robot(), robot(), {"cmmt": axis(link=False)}, ["cmmt: link lost"]),
        ]
        for before, after, axes_after, texts in cases:
            with self.subTest(texts=texts):
                events = cellstate.CellEvents(AXES)
                out = self.feed(events, sample(1.0, before), sample(1.02, after, **axes_after))
                self.assertEqual([e["text"] for e in out], texts)
        events = cellstate.CellEvents(AXES)
        out = self.feed(events, sample(1.0, robot(), v90=axis(fault=True, code=7), cmmt=axis(link=False)),
                        sample(1.02, robot()))
        self.assertEqual([e["text"] for e in out], ["v90: fault cleared", "cmmt: link back"])

    def test_a_dragged_speed_slider_is_one_event(self):
        events = cellstate.CellEvents(AXES)
        out = self.feed(events, sample(1.0, robot(speed=0.5)), sample(1.1, robot(speed=0.6)),
                        sample(1.5, robot(speed=0.8)), sample(4.0, robot(speed=0.3)))
        self.assertEqual([(e["id"], e["text"]) for e in out],
                         [(1, "speed slider 50 % to 60 %"), (1, "speed slider 50 % to 80 %"),
                          (2, "speed slider 80 % to 30 %")])


class Stream:
    """The page's event stream, read on a thread: (kind, data) pairs."""

    def __init__(self):
        self.connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        self.connection.request("GET", "/events")
        self.response = self.connection.getresponse()
        self.items = []
        self.changed = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        kind = None
        try:
            for raw in self.response:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    kind = line[7:]
                elif line.startswith("data: "):
                    with self.changed:
                        self.items.append((kind, json.loads(line[6:])))
                        self.changed.notify_all()
        except (OSError, ValueError):
            pass

    def wait_for(self, predicate, timeout=30):
        with self.changed:
            found = lambda: next((data for kind, data in self.items if predicate(kind, data)), None)
            self.changed.wait_for(lambda: found() is not None, timeout)
            return found()

    def close(self):
        self.connection.close()


def request(method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    try:
        all_headers = {"Content-Type": "application/json"}
        all_headers.update(headers or {})
        connection.request(method, path, body=None if body is None else json.dumps(body), headers=all_headers)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class PageServerTest(unittest.TestCase):
    def setUp(self):
        if not in_private_netns():
            self.skipTest("runs only inside the test network namespace (scripts/in-netns.sh)")
        self.cell = CellSim("--no-stdin")
        self.addCleanup(self.cell.stop)
        for name in AXES:
            # Braking from 0.5 units/s takes a second: samples see it.
            self.assertEqual(self.cell("axis add %s 0.5" % name), "ok")
        # Nothing listens on port 1: every call to the daemon fails at once.
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(CELLPAGE, "server.py"), "--cell", self.cell.control,
             "--daemon", "http://127.0.0.1:1/RPC2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.end_server)
        line = self.server.stdout.readline()
        self.assertIn("the cell live in a browser: http://127.0.0.1:%d/" % PORT, line)

    def end_server(self):
        if self.server.poll() is None:
            self.server.kill()
        self.server.wait()
        self.server.stdout.close()
        self.server.stderr.close()

    def test_streams_the_cell_and_passes_the_robots_buttons_on(self):
        status, page = request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b"Safeguard stop", page)
        stream = Stream()
        self.addCleanup(stream.close)
        hello = stream.wait_for(lambda kind, data: kind == "hello")
        self.assertEqual([d["name"] for d in hello["drives"]], ["v90", "cmmt", "nt60"])
        self.assertEqual([d["slot"] for d in hello["drives"]], [0, 1, 2])
        self.assertIsNotNone(stream.wait_for(lambda kind, data: kind == "sample" and data["robot"]["power"] is False))

        # The v90 moves; the page's safeguard stop reaches the cell; the axis
        # brakes (as its drive would) and the stop event gives its times.
        for line in ("axis v90 power-on", "axis v90 move 5 0.5 10 10"):
            self.assertEqual(self.cell(line), "ok")
        self.assertIsNotNone(stream.wait_for(lambda kind, data: kind == "sample" and data["axes"]["v90"]["velocity"] > 0.4))
        status, body = request("POST", "/api/robot", {"action": "safeguard-stop"})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["result"], "ok")
        self.assertIn("safety=0x0010", self.cell("robot state"))
        self.assertEqual(self.cell("axis v90 quick-stop"), "ok")
        stop = stream.wait_for(lambda kind, data: kind == "event" and data["kind"] == "stop" and data["done"])
        v90 = next(a for a in stop["axes"] if a["axis"] == "v90")
        self.assertGreater(v90["stood_ms"], 0)
        self.assertGreater(v90["distance"], 0)
        call = stream.wait_for(lambda kind, data: kind == "call" and data["command"] == "robot safeguard-stop")
        self.assertTrue(call["ok"])

        # Cell faults by name; the speed slider as a fraction.
        self.assertEqual(request("POST", "/api/fault", {"axis": "cmmt", "action": "link-down"})[0], 200)
        self.assertEqual(self.cell.axis_state("cmmt")["link"], "down")
        self.assertEqual(request("POST", "/api/robot", {"action": "speed", "speed": 0.25})[0], 200)
        self.assertIn("speed=0.250", self.cell("robot state"))

        # Drives only through the daemon: here it does not answer, and the page is told.
        status, body = request("POST", "/api/drive", {"axis": "v90", "action": "move", "position": 1.0,
                                                      "velocity": 0.2, "acceleration": 0.5})
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertFalse(answer["ok"])
        self.assertEqual(answer["command"], "drive_MoveAbsolute(0, 0, 1, 0.2, 0.5, 0.5)")
        self.assertIn("no answer", answer["result"])

        self.server.send_signal(signal.SIGINT)
        self.assertEqual(self.server.wait(30), 0)
        self.assertIn("stopped", self.server.stdout.read())

    def test_refuses_what_its_own_page_would_not_send(self):
        cases = [  # (path, body, headers, status)
            ("/api/robot", {"action": "power-on"}, {"Content-Type": "text/plain"}, 415),
            ("/api/robot", {"action": "power-on"}, {"Origin": "http://example.org"}, 403),
            ("/api/robot", {"action": "power-on"}, {"Host": "travix.example.org:%d" % PORT}, 403),
            ("/api/robot", {"action": "quit"}, {}, 400),
            ("/api/robot", {"action": "speed", "speed": 1.5}, {}, 400),
            ("/api/fault", {"axis": "v90", "action": "fault", "code": 0.5}, {}, 400),
            ("/api/fault", {"axis": "robot", "action": "link-down"}, {}, 400),
            ("/api/drive", {"axis": "v90", "action": "move", "position": 1, "velocity": -1, "acceleration": 1}, {}, 400),
            ("/api/drive", {"axis": "v90", "action": "jog", "direction": 3, "velocity": 1, "acceleration": 1}, {}, 400),
            ("/api/drive", {"axis": "v90", "action": "drivePlc_DeleteDriveFromPlc"}, {}, 400),
            ("/api/nothing", {}, {}, 404),
        ]
        for path, body, headers, status in cases:
            with self.subTest(path=path, body=body, headers=headers):
                self.assertEqual(request("POST", path, body, headers)[0], status)
        self.assertEqual(request("GET", "/", headers={"Host": "travix.example.org"})[0], 403)
        self.assertIn("power=off", self.cell("robot state"))
        self.assertEqual(self.cell.axis_state("v90")["link"], "up")


if __name__ == "__main__":
    unittest.main()
