"""Time from a "15300" request carrying a safety-stop bit reaching virtual-plc
to the power-off telegram at the CMMT, on the end-to-end path: fake RTDE
controller -> travix-daemon -> virtual-plc -> CMMT model (cmmt-model on
127.0.0.2 port 502). A small relay between the daemon and virtual-plc stamps
each request line as it goes on to virtual-plc; the model stamps each telegram
on the same monotonic clock. Each sample powers the drive on, then sets safety
status bit 4 (safeguard stop) at the robot.

Run inside a private network namespace (fixed ports, 127.0.0.2:502):

    bash scripts/in-netns.sh python3 bench/cmmt_safety_stop.py [samples]
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "py"))
os.environ.setdefault("TRAVIX_BIN_DIR", os.path.join(HERE, "..", "build", "bin"))

import fake_rtde  # noqa: E402
from cmmt_model import CmmtModelProcess  # noqa: E402
from travix_testlib import Daemon, program, wait_until  # noqa: E402

PLC_PORT = 44331
RELAY_PORT = 44341
SAFETY_STOP_MASK = 0x04F0


class Relay:
    """Forwards one client connection to virtual-plc and stamps every request
    line just before it goes on."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", RELAY_PORT))
        self.lines = []  # (monotonic seconds, line)
        self.cond = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        client, _ = self.listener.accept()
        plc = socket.create_connection(("127.0.0.1", PLC_PORT))
        for s in (client, plc):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=self._answers, args=(plc, client), daemon=True).start()
        pending = b""
        while True:
            data = client.recv(4096)
            if not data:
                return
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                now = time.monotonic()
                plc.sendall(line + b"\n")
                with self.cond:
                    self.lines.append((now, line.decode()))
                    self.cond.notify_all()

    @staticmethod
    def _answers(plc, client):
        while True:
            data = plc.recv(4096)
            if not data:
                return
            client.sendall(data)

    def first_after(self, start, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for at, line in self.lines:
                    if at >= start and predicate(line):
                        return at
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 0.1))


def safety_bits(line):
    fields = line.split(";")
    return int(fields[1]) if fields[0] == "15300" and len(fields) > 1 else None


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    model = CmmtModelProcess("127.0.0.2")
    rtde = fake_rtde.FakeRtdeController(port=30004)
    rtde.set_robot_state(0, 2, 1, 1.0)
    rtde.stream_period = 0.008
    plc = subprocess.Popen([program("virtual-plc")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    relay = Relay()
    daemon = Daemon()
    daemon.start()
    gui = daemon.proxy()
    try:
        assert wait_until(lambda: socket.create_connection(("127.0.0.1", PLC_PORT)).close() is None)
        assert gui.connectDrivePlc("127.0.0.1", RELAY_PORT, 0) == 0
        assert gui.drivePlc_AddDriveToPlc(0, 0, 2, "127.0.0.2") == 0
        assert wait_until(lambda: gui.drive_GetPosition(0, 0)[0] == 0, timeout=30)
        # The daemon reads the robot 25 s after its start.
        assert relay.first_after(0, lambda line: safety_bits(line) is not None, timeout=90) is not None

        delays = []
        for _ in range(samples):
            rtde.set_robot_state(0, 2, 1, 1.0)
            assert relay.first_after(time.monotonic(), lambda line: safety_bits(line) == 0) is not None
            assert gui.drive_SetPowerOn(0, 0) == 0
            armed = time.monotonic()
            rtde.set_robot_state(16, 2, 1, 1.0)
            arrived = relay.first_after(armed, lambda line: (safety_bits(line) or 0) & SAFETY_STOP_MASK != 0)
            assert arrived is not None

            def power_off():
                return next((t.at for t in model.recorded()
                             if t.at >= arrived and t.function != 3 and t.address == 0 and t.values[0] & 1 == 0),
                            None)
            assert model.wait(lambda: power_off() is not None, timeout=10)
            delays.append(power_off() - arrived)

        delays_ms = [d * 1000 for d in delays]
        print("safety stop -> power-off telegram over %d samples: median %.3f ms, worst %.3f ms, best %.3f ms"
              % (len(delays_ms), statistics.median(delays_ms), max(delays_ms), min(delays_ms)))
    finally:
        gui("close")()
        daemon.stop()
        plc.send_signal(signal.SIGINT)
        plc.wait(timeout=20)
        rtde.close()
        model.close()


if __name__ == "__main__":
    main()
