"""Every benchmark of the system against the built programs, printed as one
table: each figure beside its target and a reference measured in the same run.
Run by bench/run inside a private network namespace; stops by itself.
"""
import os
import socket
import statistics
import subprocess
import sys
import time
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCServer

import stop_cases
from stop_cases import StopRig, percentiles
from travix_harness import fake_plc, fake_rtde
from travix_harness.daemon import Daemon
from travix_harness.process import cpu_seconds, rss_kib, wait_until
from travix_harness.vplc import PORT as PLC_PORT, VirtualPlc

ROWS = []


def row(name, value, target="", reference=""):
    ROWS.append((name, value, target, reference))
    print("  %s: %s" % (name, value), flush=True)


def wakeups(pid):
    """Voluntary context switches of every thread of the process so far."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that has just ended
    return total


def at_rest(pid, seconds):
    """Wake-ups per second and CPU (% of one core) over `seconds` of rest."""
    before_w, before_c, start = wakeups(pid), cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    return (wakeups(pid) - before_w) / elapsed, 100.0 * (cpu_seconds(pid) - before_c) / elapsed


def rss_mb(pid):
    return rss_kib(pid) / 1024.0


def cpu_percent(pid, seconds):
    """Median of three windows of `seconds` / 3 each, in % of one core."""
    results = []
    for _ in range(3):
        before, start = cpu_seconds(pid), time.monotonic()
        time.sleep(seconds / 3.0)
        results.append(100.0 * (cpu_seconds(pid) - before) / (time.monotonic() - start))
    return statistics.median(results)


def call_rate(url, seconds, keep_alive):
    count = 0
    proxy = xmlrpc.client.ServerProxy(url)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not keep_alive:
            proxy = xmlrpc.client.ServerProxy(url)
        proxy.isXmlrpcServerReachable()
        if not keep_alive:
            proxy("close")()
        count += 1
    return count / seconds


def reference_server(port):
    """Python's own XML-RPC server with the same method, in a process of its own."""
    code = ("from xmlrpc.server import SimpleXMLRPCServer, SimpleXMLRPCRequestHandler\n"
            "class H(SimpleXMLRPCRequestHandler):\n"
            "    protocol_version = 'HTTP/1.1'\n"
            "s = SimpleXMLRPCServer(('127.0.0.1', %d), requestHandler=H, logRequests=False)\n"
            "s.register_function(lambda: 1, 'isXmlrpcServerReachable')\n"
            "s.serve_forever()\n" % port)
    return subprocess.Popen([sys.executable, "-c", code])


def wait_connectable(port, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def bench_xmlrpc(daemon):
    print("XML-RPC call rate", flush=True)
    ref = reference_server(44399)
    try:
        wait_connectable(44399)
        for keep_alive in (True, False):
            label = "keep-alive" if keep_alive else "new connection per call"
            ours = call_rate("http://127.0.0.1:44332/RPC2", 3, keep_alive)
            theirs = call_rate("http://127.0.0.1:44399/RPC2", 3, keep_alive)
            row("XML-RPC calls/s, %s" % label, "%.0f" % ours, "",
                "Python SimpleXMLRPCServer %.0f" % theirs)
    finally:
        ref.terminate()
        ref.wait()


def bench_query_through_both(daemon):
    """A query through travix-daemon and virtual-plc (no drive: answered -31)."""
    print("Query through both programs", flush=True)
    plc = VirtualPlc(keep=40)
    try:
        plc.wait_started()
        gui = daemon.proxy()
        gui.connectDrivePlc("127.0.0.1", PLC_PORT, 1)
        samples = []
        for _ in range(500):
            start = time.monotonic()
            gui.drive_GetPosition(1, 0)
            samples.append((time.monotonic() - start) * 1000)
        row("query through both programs", percentiles(samples))
        gui.disconnectDrivePlc(1)
        rate, cpu = rest_with_client(plc)
        row("virtual-plc at rest, client connected, no drives", "%.1f wake-ups/s, %.3f %% CPU" % (rate, cpu),
            "<= 1 wake-up/s, <= 0.05 %")
        row("virtual-plc RSS", "%.1f MB" % rss_mb(plc.pid))
    finally:
        plc.shut_down()


def rest_with_client(plc, seconds=20):
    """Wake-ups per second and CPU of the PLC with a client that is connected
    but sends nothing."""
    sock = socket.create_connection(("127.0.0.1", PLC_PORT))
    try:
        sock.sendall(b"15000;\n")
        sock.recv(100)
        time.sleep(3)  # links opened on the new client's arrival settle
        return at_rest(plc.pid, seconds)
    finally:
        sock.close()


def bench_answer_wait(daemon, plc):
    """CPU of the whole daemon while a request waits 2 s for an answer that never comes."""
    plc.script(16000, fake_plc.Reply(silent=True))
    gui = daemon.proxy()
    results = []
    for _ in range(3):
        before = cpu_seconds(daemon.process.pid)
        gui.drive_GetPowerStatus(0, 1)
        results.append((cpu_seconds(daemon.process.pid) - before) * 1000)
    plc.unscript(16000)
    row("travix-daemon CPU over a 2 s answer time-out", "%.0f ms" % statistics.median(results))


def bench_robot_state(daemon, rtde, plc):
    print("Robot state", flush=True)
    rtde.set_robot_state(0, 1, 3, 0.5)
    rtde.stream_period = 0.008
    if not wait_until(lambda: sum(1 for r in plc.requests if r.line.startswith("15300;")) > 20,
                               timeout=60):
        row("robot state", "never reached the PLC")
        return
    def sync_requests():
        return sum(1 for r in plc.requests if r.line.startswith("15300;"))
    before, start = sync_requests(), time.monotonic()
    cpu = cpu_percent(daemon.process.pid, 9)
    rate = (sync_requests() - before) / (time.monotonic() - start)
    row("travix-daemon CPU, streaming robot state at 125 Hz", "%.2f %%" % cpu)
    row("robot state requests at the PLC, streaming at 125 Hz", "%.0f/s" % rate)
    row("travix-daemon RSS, streaming", "%.1f MB" % rss_mb(daemon.process.pid))
    # Package to line: one new state per event, packages only on demand.
    rtde.stream_period = 0
    samples = []
    for i in range(250):
        speed = (i % 90 + 5) / 100.0 + 0.001
        marker = ";%d;" % int(speed * 100 + 1e-6)
        rtde.set_robot_state(0, 1, 3, speed)
        sent = rtde.send_data_packages()
        found = [None]

        def arrived(p):
            for r in reversed(p.requests):
                if r.received < sent:
                    return False
                if r.line.startswith("15300;") and r.line.endswith(marker):
                    found[0] = r.received
                    return True
            return False
        # Woken by each request the fake reports: no polling beside the measurement.
        if plc.wait_for(arrived, timeout=2):
            samples.append((found[0] - sent) * 1000)
        time.sleep(0.01)
    row("RTDE package -> 15300 line at the PLC", percentiles(samples), "p99 <= 1 ms")


def position_requests(plc, seconds=5):
    """Requests per second and CPU of virtual-plc under a client that asks an
    NT60 (slot 2) for its position back to back."""
    sock = socket.create_connection(("127.0.0.1", PLC_PORT))
    answers = sock.makefile("rb")
    try:
        before, start, count = cpu_seconds(plc.pid), time.monotonic(), 0
        while time.monotonic() - start < seconds:
            sock.sendall(b"16300;2;\n")
            answers.readline()
            count += 1
        elapsed = time.monotonic() - start
        return count / elapsed, 100.0 * (cpu_seconds(plc.pid) - before) / elapsed
    finally:
        sock.close()


def bench_stop_latency(daemon, rtde):
    """From the RTDE package that carries a safeguard stop (and, apart, a
    program pause) to the first telegram that stops each axis: a V90 on the
    simulated RTU line and a CMMT model on Modbus TCP, both driven by the real
    virtual-plc on PLC slot 0."""
    print("Stop latency through both programs", flush=True)
    slave = 3
    rig = StopRig(("v90:%d" % slave, "regs:7", "regs:8"), ("127.0.0.2",))
    line, (cmmt,), plc = rig.line, rig.cmmts, rig.plc
    gui = daemon.proxy()
    try:
        if not rig.connect(gui, [(0, 0, str(slave)), (1, 2, "127.0.0.2")]):
            row("stop latency", "virtual-plc not reachable")
            return
        normal = (1, 2, 3, 0.5)  # normal mode, playing, powered on, 50 %
        rtde.set_robot_state(*normal)
        rtde.send_data_packages()
        if not rig.answering(gui, (0, 1), timeout=30):
            row("stop latency", "drives never answered")
            return
        events = {"safeguard stop": (1 | 1 << 4, 2, 3, 0.5), "program pause": (1, 4, 3, 0.5)}
        for event, state in events.items():
            v90, cmmt_ms = [], []
            for _ in range(200):
                rtde.set_robot_state(*normal)
                rtde.send_data_packages()
                time.sleep(0.012)
                gui.drive_SetPowerOn(0, 0)
                gui.drive_SetPowerOn(0, 1)
                time.sleep(0.012)
                line.telegrams()
                before = len(cmmt.recorded())
                rtde.set_robot_state(*state)
                sent_us = rtde.send_data_packages() * 1e6

                found = []

                def v90_write():
                    found.extend(t for t in line.telegrams() if t[0] == slave and t[1] in (6, 16))
                    return bool(found)
                if wait_until(v90_write, timeout=2, step=0.001):
                    v90.append((found[0][4] - sent_us) / 1000.0)
                if cmmt.wait(lambda: any(t.function != 3 for t in cmmt.recorded()[before:]), timeout=2):
                    first = next(t for t in cmmt.recorded()[before:] if t.function != 3)
                    cmmt_ms.append(first.at * 1000.0 - sent_us / 1000.0)
            if cmmt_ms:
                row("%s: RTDE package -> CMMT stop telegram" % event, percentiles(cmmt_ms), "p99 <= 3 ms")
            if v90:
                row("%s: RTDE package -> V90 stop telegram" % event, percentiles(v90), "p99 <= 8 ms",
                    "floor on a real line: up to 4 ms gap + %.1f ms for an 8-byte telegram at 38400 baud"
                    % (8 * 11 / 38.4))
        # Six drives supervised: links up (V90, two NT60s, a CMMT) and down
        # (two CMMTs nobody answers for).
        for number, (kind, address) in enumerate([(1, "7"), (1, "8"), (2, "127.0.0.4"),
                                                  (2, "127.0.0.5")], start=2):
            gui.drivePlc_AddDriveToPlc(0, number, kind, address)
        # The pause between V90 telegrams over a busy stretch.
        line.telegrams()
        for _ in range(40):
            gui.drive_GetPosition(0, 0)
            gui.drive_GetStatusBits(0, 0)
        telegrams = [t for t in line.telegrams() if t[0] == slave]
        gaps = [(b[4] - a[5]) / 1000.0 for a, b in zip(telegrams, telegrams[1:])]
        row("shortest gap between V90 telegrams", "%.2f ms (n=%d)" % (min(gaps), len(gaps)), ">= 4 ms")
        gui.disconnectDrivePlc(0)
        rate, cpu = rest_with_client(plc)
        row("virtual-plc at rest, six drives (two CMMT links down)",
            "%.1f wake-ups/s, %.3f %% CPU" % (rate, cpu), "reconnects only: 2 links x 0.5/s; <= 0.05 %")
        rate, cpu = position_requests(plc)
        row("virtual-plc, back-to-back NT60 position requests", "%.0f/s at %.0f %% CPU" % (rate, cpu))
    finally:
        rig.close()


def main():
    print("Benchmarks", flush=True)
    rtde = fake_rtde.FakeRtdeController(port=30004)
    plc = fake_plc.FakePlc().start()
    daemon = Daemon()
    started = time.monotonic()
    try:
        daemon.start()
        daemon.proxy().connectDrivePlc("127.0.0.1", plc.port, 0)
        # Before its robot state thread starts (25 s): no RTDE reconnect attempts yet.
        rate, cpu = at_rest(daemon.process.pid, 10)
        row("travix-daemon at rest (PLC connected, before RTDE)", "%.1f wake-ups/s, %.3f %% CPU" % (rate, cpu),
            "<= 2 wake-ups/s")
        row("travix-daemon RSS, idle", "%.1f MB" % rss_mb(daemon.process.pid))
        bench_xmlrpc(daemon)
        bench_answer_wait(daemon, plc)
        bench_query_through_both(daemon)
        # The robot state thread starts 25 s after the daemon.
        left = 26 - (time.monotonic() - started)
        if left > 0:
            time.sleep(left)
        bench_robot_state(daemon, rtde, plc)
        bench_stop_latency(daemon, rtde)
        stop_cases.run(row, daemon, rtde)
        for extra in sys.argv[1:]:
            __import__(extra).run(row)
    finally:
        daemon.stop()
        plc.stop()
        rtde.close()

    width = max(len(r[0]) for r in ROWS)
    print()
    print("| %s | measured | target | reference |" % "figure".ljust(width))
    print("|%s|---|---|---|" % ("-" * (width + 2)))
    for name, value, target, reference in ROWS:
        print("| %s | %s | %s | %s |" % (name.ljust(width), value, target, reference))


if __name__ == "__main__":
    main()
