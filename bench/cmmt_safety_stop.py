"""Time from a "15300" request carrying a safety-stop bit reaching virtual-plc
to the power-off telegram at the CMMT, on the end-to-end path: fake RTDE
controller -> travix-daemon -> virtual-plc -> CMMT model (cmmt-model on
127.0.0.2 port 502). A small relay between the daemon and virtual-plc stamps
each request line as it goes on to virtual-plc; the model stamps each telegram
on the same monotonic clock. Each sample powers the drive on, then sets safety
status bit 4 (safeguard stop) at the robot.

Run inside a private network namespace (fixed ports, 127.0.0.2:502):

    PYTHONPATH=tests bash scripts/in-netns.sh python3 bench/cmmt_safety_stop.py [samples]
"""
import statistics
import sys
import time

from travix_harness import fake_rtde
from travix_harness.cmmt_model import CmmtModelProcess
from travix_harness.daemon import Daemon
from travix_harness.process import wait_until
from travix_harness.relay import Relay
from travix_harness.vplc import PORT as PLC_PORT, VirtualPlc

RELAY_PORT = 44341
SAFETY_STOP_MASK = 0x04F0


def safety_bits(line):
    fields = line.split(";")
    return int(fields[1]) if fields[0] == "15300" and len(fields) > 1 else None


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    model = CmmtModelProcess("127.0.0.2")
    rtde = fake_rtde.FakeRtdeController(port=30004)
    rtde.set_robot_state(0, 2, 1, 1.0)
    rtde.stream_period = 0.008
    plc = VirtualPlc(keep=40)
    relay = Relay(RELAY_PORT, PLC_PORT, record=True)
    daemon = Daemon()
    daemon.start()
    gui = daemon.proxy()
    try:
        assert plc.wait_started()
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
        relay.stop()
        plc.shut_down()
        rtde.close()
        model.close()


if __name__ == "__main__":
    main()
