"""End to end: the GUI (xmlrpc.client) calls the real travix-daemon, which talks
to the real virtual-plc over TCP on loopback, which reads an Rtelligent NT60
simulated on the far end of a pty.

virtual-plc always opens /dev/ttyUSB0. It runs here in a mount namespace of its
own where /dev is a private, empty tmpfs holding only ttyUSB0, a bind of the
pty; nothing of it is visible outside the process, and the machine's /dev is
never touched."""
import signal
import unittest

from travix_testlib import Daemon, private_dev_plc_for, SimLine, wait_until

PLC_PORT = 44331
NT60_SLAVE = 7


class EndToEndNt60Test(unittest.TestCase):
    def setUp(self):
        # The simulated serial line as a program, with an NT60's registers.
        self.line = SimLine("regs:%d" % NT60_SLAVE)
        self.addCleanup(self.line.close)
        self.set_position(123456789)
        self.plc = private_dev_plc_for(self, self.line.pty_number)

        self.daemon = Daemon()
        self.addCleanup(self.daemon.stop)
        self.daemon.start()
        self.gui = self.daemon.proxy()

    def position(self):
        return self.gui.drive_GetPosition(0, 2)

    def set_position(self, raw):
        """The NT60's actual position: register 8 low word, 9 high word."""
        value = raw & 0xFFFFFFFF
        self.line.set(NT60_SLAVE, 8, value & 0xFFFF)
        self.line.set(NT60_SLAVE, 9, value >> 16)

    def test_calls_reach_the_nt60_and_come_back(self):
        gui = self.gui
        self.assertTrue(wait_until(lambda: gui.connectDrivePlc("127.0.0.1", PLC_PORT, 0) == 0))
        self.assertEqual(gui.drivePlc_GetDeviceName(0), "VirtualPLC")
        self.assertEqual(gui.drivePlc_AddDriveToPlc(0, 2, 1, str(NT60_SLAVE)), 0)
        self.assertEqual(gui.drivePlc_GetNumberOfDrives(0), 1)

        # The drive's supervision opens the serial line within a few seconds.
        self.assertTrue(wait_until(lambda: self.position()[0] == 0, timeout=20))
        self.assertEqual(self.position(), [0, 1234.57])
        self.set_position(-150000)
        self.assertEqual(self.position(), [0, -1.5])
        reads = [(t[0], t[2], t[3]) for t in self.line.telegrams() if t[1] == 3]
        self.assertEqual(reads[:2], [(NT60_SLAVE, 20, 1), (NT60_SLAVE, 84, 1)])
        self.assertEqual(reads[-1], (NT60_SLAVE, 8, 2))

        # Motion is refused by the daemon while the robot is not powered on.
        self.assertEqual(gui.drive_MoveAbsolute(0, 2, 1.0, 1.0, 1.0, 1.0), -80)
        self.assertEqual(gui.drive_GetSoftwareLimitSwitches(0, 2), [0, 1, 6, -6])
        self.assertEqual(gui.drive_GetPowerStatus(0, 3), -31)

        self.assertEqual(gui.drivePlc_DeleteDriveFromPlc(0, 2), 0)
        self.assertEqual(gui.drivePlc_GetNumberOfDrives(0), 0)
        self.assertEqual(self.position(), [-25, 0])  # the daemon reports any failure so

        # virtual-plc stops in order on SIGINT.
        self.plc.send_signal(signal.SIGINT)
        out, err = self.plc.communicate(timeout=20)
        self.assertEqual(self.plc.returncode, 0, err)
        self.assertIn(b"localHostDrivePlcDaemon stopped", out)


if __name__ == "__main__":
    unittest.main()
