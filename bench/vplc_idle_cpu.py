"""CPU time virtual-plc spends over 10 s with a client connected and one NT60
supervised on a simulated serial line, then over 10 s of back-to-back position
requests. Run inside a private network namespace (it needs mount namespaces
for the private /dev of the serial line, like the end-to-end test):

    bash scripts/in-netns.sh python3 bench/vplc_idle_cpu.py
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "py"))
os.environ.setdefault("TRAVIX_BIN_DIR", os.path.join(HERE, "..", "build", "bin"))

import test_e2e_nt60 as e2e  # noqa: E402
from travix_testlib import cpu_seconds, private_dev_command, program  # noqa: E402


def main():
    line = e2e.SimulatedNt60(7)
    line.set_position(7, 123456789)
    work = tempfile.mkdtemp()
    plc = subprocess.Popen(private_dev_command(work, line.pty_number, program("virtual-plc")),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                sock = socket.create_connection(("127.0.0.1", 44331))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        answers = sock.makefile("rb")

        def request(text):
            sock.sendall(text.encode() + b"\n")
            return answers.readline().decode().strip()

        print(request("11000;0;1;7;"))
        # The serial line opens within about 2 s; wait for a good position.
        while not request("16300;0;").startswith("26300;0;0;"):
            if time.monotonic() > deadline + 20:
                raise RuntimeError("the NT60 never answered")
            time.sleep(0.2)

        before, start = cpu_seconds(plc.pid), time.monotonic()
        time.sleep(10)
        print("client connected, NT60 supervised: %.3f s CPU over %.1f s"
              % (cpu_seconds(plc.pid) - before, time.monotonic() - start))

        before, start, count = cpu_seconds(plc.pid), time.monotonic(), 0
        while time.monotonic() - start < 10:
            request("16300;0;")
            count += 1
        print("back-to-back position requests: %d in 10 s, %.3f s CPU"
              % (count, cpu_seconds(plc.pid) - before))
        sock.close()
    finally:
        plc.send_signal(signal.SIGINT)
        try:
            plc.wait(20)
        except subprocess.TimeoutExpired:
            plc.kill()
            plc.wait()
        line.close()


if __name__ == "__main__":
    main()
