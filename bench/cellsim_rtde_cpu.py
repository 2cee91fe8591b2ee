"""travix-cellsim with travix-daemon reading its robot: the RTDE data package
rate the daemon gets and the simulator's CPU over 10 s, with one axis moving.
The daemon connects 25 s after its start. Run inside a private network
namespace (fixed ports):

    PYTHONPATH=tests bash scripts/in-netns.sh python3 bench/cellsim_rtde_cpu.py
"""
import sys
import time

from travix_harness.cell import CellSim
from travix_harness.daemon import Daemon
from travix_harness.process import cpu_seconds, wait_until


def packages(cell):
    return int(cell("rtde state").split("packages=")[1])


def main():
    cell = CellSim()
    daemon = Daemon()
    try:
        daemon.start()
        for line in ("axis add x 100", "axis x power-on", "axis x velocity 5 10 10"):
            assert cell(line) == "ok"
        if not wait_until(lambda: "streaming=1" in cell("rtde state"), timeout=60):
            sys.exit("the daemon did not start the RTDE stream")
        time.sleep(1)
        p0, c0, t0 = packages(cell), cpu_seconds(cell.process.pid), time.monotonic()
        time.sleep(10)
        p1, c1, t1 = packages(cell), cpu_seconds(cell.process.pid), time.monotonic()
        print("RTDE data packages per second: %.1f" % ((p1 - p0) / (t1 - t0)))
        print("travix-cellsim CPU: %.2f %%" % (100 * (c1 - c0) / (t1 - t0)))
    finally:
        daemon.stop()
        cell.stop()


if __name__ == "__main__":
    main()
