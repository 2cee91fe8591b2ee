"""Two figures of a V90 on the serial line, measured through virtual-plc with a
register-level V90 on a simulated line (travix-sim-line on a pty):

- the time from a "15300" request carrying a safety-stop bit being sent to
  virtual-plc over loopback until the quick-stop telegram (control word with
  bit 2 cleared) is complete on the line; median and worst over the runs,
  once sent right after a V90 transaction (the telegram then waits for the
  4 ms gap) and once on a line idle for 10 ms;
- the shortest gap seen between the end of one V90 transaction and the next
  V90 telegram.

Both clocks are CLOCK_MONOTONIC. Run inside a private network namespace (it
needs a mount namespace for the private /dev of the serial line):

    PYTHONPATH=tests bash scripts/in-netns.sh python3 bench/v90_safety_stop.py [runs]
"""
import socket
import statistics
import sys
import time

from travix_harness.process import wait_until
from travix_harness.sim_line import SimLine
from travix_harness.vplc import PORT, VirtualPlc

SLAVE = 3
CONTROL_WORD = 40100


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    line = SimLine("v90:%d" % SLAVE)
    plc = VirtualPlc(line.pty_number, keep=40)
    try:
        if not plc.wait_started():
            raise RuntimeError("virtual-plc did not start: %r" % plc.err.lines)

        def connect():
            return socket.create_connection(("127.0.0.1", PORT))

        sock = connect()
        answers = sock.makefile("rb")

        def request(text):
            sock.sendall(text.encode() + b"\n")
            return answers.readline().decode().strip()

        request("11000;0;0;%d;" % SLAVE)
        # A new client makes the drive open the line at once.
        sock.close()
        sock = connect()
        answers = sock.makefile("rb")
        deadline = time.monotonic() + 20
        while not request("16300;0;").startswith("26300;0;0;"):
            if time.monotonic() > deadline:
                raise RuntimeError("the V90 never answered")
            time.sleep(0.1)
        request("15300;0;1;1;100;")

        def stop_latencies(idle_s):
            """Sends the safety stop `idle_s` after the last telegram ended."""
            latencies = []
            for _ in range(runs):
                request("12000;0;")  # power on: bit 2 set again
                line.telegrams()
                time.sleep(idle_s)
                sent_us = time.monotonic_ns() // 1000
                request("15300;16;1;1;100;")
                # The answer does not wait for the stop: the telegram may still be on its way.
                stops = []

                def stopped():
                    stops.extend(t for t in line.telegrams() if t[0] == SLAVE and t[1] == 6
                                 and t[2] == CONTROL_WORD and not t[7][0] & 0x0004)
                    return bool(stops)
                if not wait_until(stopped, timeout=2, step=0.001):
                    raise RuntimeError("no quick-stop telegram")
                latencies.append(stops[0][4] - sent_us)
            return latencies

        for idle_s, label in ((0.0, "right after a telegram"), (0.010, "on a line idle for 10 ms")):
            latencies = stop_latencies(idle_s)
            print("safety stop 15300 -> quick-stop telegram, %s, %d runs: median %d us, worst %d us, best %d us"
                  % (label, len(latencies), statistics.median(latencies), max(latencies), min(latencies)))
        # Gaps over a busy stretch: back-to-back requests of several kinds.
        line.telegrams()
        for _ in range(50):
            request("16300;0;")
            request("12300;0;")
            request("16150;0;")
        telegrams = [t for t in line.telegrams() if t[0] == SLAVE]
        gaps = [b[4] - a[5] for a, b in zip(telegrams, telegrams[1:])]

        print("gap between V90 telegrams over %d telegrams: shortest %d us, median %d us"
              % (len(telegrams), min(gaps), statistics.median(gaps)))
        sock.close()
    finally:
        plc.shut_down()
        line.close()


if __name__ == "__main__":
    main()
