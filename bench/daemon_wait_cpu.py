"""CPU time travix-daemon spends while a request waits the full 2 s for a PLC
answer that never comes. Run inside a private network namespace:

    bash scripts/in-netns.sh python3 bench/daemon_wait_cpu.py
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "py"))
os.environ.setdefault("TRAVIX_BIN_DIR", os.path.join(HERE, "..", "build", "bin"))

from fake_plc import Daemon, FakePlc, Reply  # noqa: E402


def thread_cpu_ns(pid):
    """CPU time of all threads of `pid` in nanoseconds (scheduler statistics)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def main():
    plc = FakePlc().start()
    plc.script(16000, Reply(silent=True))
    daemon = Daemon()
    try:
        daemon.start()
        gui = daemon.proxy()
        gui.connectDrivePlc("127.0.0.1", plc.port, 0)
        for _ in range(3):
            cpu_before, wall_before = thread_cpu_ns(daemon.process.pid), time.monotonic()
            result = gui.drive_GetPowerStatus(0, 1)
            cpu = thread_cpu_ns(daemon.process.pid) - cpu_before
            print("result %d after %.3f s wall, daemon CPU %.2f ms"
                  % (result, time.monotonic() - wall_before, cpu / 1e6))
    finally:
        daemon.stop()
        plc.stop()


if __name__ == "__main__":
    main()
