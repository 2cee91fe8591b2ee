"""End to end: the GUI (xmlrpc.client) calls the real travix-daemon, which
forwards the robot state from a fake RTDE controller and talks to the real
virtual-plc over TCP on loopback, which commands a SINAMICS V90 simulated at
register level on the far end of a pty (travix-sim-line). virtual-plc sees the
pty as /dev/ttyUSB0 in a mount namespace of its own (travix_testlib.PRIVATE_DEV).

The daemon first connects to the controller 25 s after its start, so the
scenario runs as one test."""
import signal
import unittest

import fake_rtde
from travix_testlib import Daemon, private_dev_plc_for, SimLine, wait_until

PLC_PORT = 44331
RTDE_PORT = 30004
V90_SLAVE = 3
DRIVE = 1

CONTROL_WORD = 40100
STATUS_WORD = 40110
TARGET_POSITION = 40102
ACTUAL_POSITION = 40350


class EndToEndV90Test(unittest.TestCase):
    def setUp(self):
        self.line = SimLine("v90:%d" % V90_SLAVE)
        self.addCleanup(self.line.close)
        self.plc = private_dev_plc_for(self, self.line.pty_number)

        # Robot powered on, program playing at full speed.
        self.rtde = fake_rtde.FakeRtdeController(port=RTDE_PORT)
        self.addCleanup(self.rtde.close)
        self.rtde.set_robot_state(0, 2, 1, 1.0)
        self.rtde.stream_period = 0.008

        self.daemon = Daemon()
        self.addCleanup(self.daemon.stop)
        self.daemon.start()
        self.gui = self.daemon.proxy()

    def test_power_home_move_and_read_position(self):
        gui = self.gui
        self.assertTrue(wait_until(lambda: gui.connectDrivePlc("127.0.0.1", PLC_PORT, 0) == 0))
        self.assertEqual(gui.drivePlc_AddDriveToPlc(0, DRIVE, 0, str(V90_SLAVE)), 0)
        # The drive's supervision opens the serial line within a few seconds.
        self.assertTrue(wait_until(lambda: gui.drive_GetPosition(0, DRIVE)[0] == 0, timeout=20))
        self.assertEqual(gui.drive_GetDriveType(0, DRIVE), "Siemens_V90")

        self.assertEqual(gui.drive_SetPowerOn(0, DRIVE), 0)
        self.assertEqual(self.line.get(V90_SLAVE, CONTROL_WORD) & 0x040F, 0x040F)
        self.assertEqual(gui.drive_GetPowerStatus(0, DRIVE), 1)

        # Motion waits for the robot state (powered on) from the controller.
        home = lambda: gui.drive_ExecuteHoming(0, DRIVE, 0, 0.0, 0.0, 0.0, 0, 0.0, 0.0)
        self.assertTrue(wait_until(lambda: home() != -80, timeout=90), self.daemon.stderr_lines())
        self.assertEqual(home(), 0)
        self.assertEqual(gui.drive_GetHomingStatus(0, DRIVE), 1)
        self.assertEqual(gui.drive_GetPosition(0, DRIVE), [0, 0])

        self.assertEqual(gui.drive_MoveAbsolute(0, DRIVE, 1.25, 0.1, 50.0, 50.0), 0)
        self.assertEqual(self.line.get(V90_SLAVE, TARGET_POSITION + 1), 125000 & 0xFFFF)
        self.assertEqual(self.line.get(V90_SLAVE, TARGET_POSITION), 125000 >> 16)
        self.assertEqual(gui.drive_GetPosition(0, DRIVE), [0, 1.25])

        # The line carried the V90's telegrams with at least 4 ms between them.
        telegrams = [t for t in self.line.telegrams() if t[0] == V90_SLAVE]
        gaps = [b[4] - a[5] for a, b in zip(telegrams, telegrams[1:])]
        self.assertGreater(len(gaps), 20)
        self.assertGreaterEqual(min(gaps), 4000)
        print("\nshortest gap between V90 telegrams: %d us over %d telegrams" % (min(gaps), len(telegrams)))

        # A safety stop from the robot clears control bit 2 (quick stop).
        self.rtde.set_robot_state(0x10, 2, 1, 1.0)
        self.assertTrue(wait_until(lambda: self.line.get(V90_SLAVE, CONTROL_WORD) & 0x0004 == 0))

        self.plc.send_signal(signal.SIGINT)
        out, err = self.plc.communicate(timeout=20)
        self.assertEqual(self.plc.returncode, 0, err)


if __name__ == "__main__":
    unittest.main()
