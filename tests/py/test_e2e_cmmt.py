"""End to end: the GUI (xmlrpc.client) calls the real travix-daemon, which
talks to the real virtual-plc, which drives the CMMT model (cmmt-model) over
Modbus TCP on 127.0.0.2 port 502. A fake RTDE controller reports a powered-on
robot so that motion is let through. The daemon waits 25 s after its start
before it connects to the robot, so the scenario runs as one test."""
import signal
import subprocess
import unittest

import fake_rtde
from cmmt_model import CmmtModelProcess
from travix_testlib import Daemon, program, stop_process, wait_until

PLC_PORT = 44331
RTDE_PORT = 30004
CMMT_ADDRESS = "127.0.0.2"


def start_virtual_plc():
    return subprocess.Popen([program("virtual-plc")], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


class EndToEndCmmtTest(unittest.TestCase):
    def setUp(self):
        self.model = CmmtModelProcess(CMMT_ADDRESS)
        self.addCleanup(self.model.close)
        self.rtde = fake_rtde.FakeRtdeController(port=RTDE_PORT)
        self.addCleanup(self.rtde.close)
        self.rtde.set_robot_state(0, 2, 1, 1.0)
        self.rtde.stream_period = 0.008
        self.plc = start_virtual_plc()
        self.addCleanup(self._stop_plc)
        self.daemon = Daemon()
        self.addCleanup(self.daemon.stop)
        self.daemon.start()
        self.gui = self.daemon.proxy()
        self.addCleanup(self.gui("close"))

    def _stop_plc(self):
        stop_process(self.plc)

    def test_power_move_position_and_a_drive_deleted_while_its_link_is_down(self):
        gui, model = self.gui, self.model
        self.assertTrue(wait_until(lambda: gui.connectDrivePlc("127.0.0.1", PLC_PORT, 0) == 0))
        self.assertEqual(gui.drivePlc_AddDriveToPlc(0, 0, 2, CMMT_ADDRESS), 0)
        model.command("dword 105 -1500")
        # Supervision connects the drive about 2 s after it was added.
        self.assertTrue(wait_until(lambda: gui.drive_GetPosition(0, 0)[0] == 0, timeout=30))
        self.assertEqual(gui.drive_GetPosition(0, 0), [0, -0.0015])
        self.assertEqual(gui.drive_GetDriveType(0, 0), "Festo CMMT")

        self.assertEqual(gui.drive_SetPowerOn(0, 0), 0)
        self.assertEqual(gui.drive_GetPowerStatus(0, 0), 1)
        self.assertTrue(model.wait(lambda: model.writes(0)[-1][1] == [0x040F]))

        # The robot's state opens the motion gate once the daemon reads it (25 s after its start).
        results = []
        self.assertTrue(wait_until(
            lambda: results.append(gui.drive_MoveAbsolute(0, 0, 12.5, 0.1, 1.0, 1.0)) or results[-1] != -80,
            timeout=90))
        self.assertEqual(results[-1], 0)
        # Telegram lines of the model arrive on their own; wait for the last one of the move.
        self.assertTrue(model.wait(lambda: model.writes(0)[-1][1] == [0x043F]))
        setpoints = model.writes(5)[-1][1]
        self.assertEqual(setpoints[:4], [12500000 & 0xFFFF, 12500000 >> 16, 100, 0])
        starts = [values[0] & 0x40 for _, values in model.writes(0)]
        self.assertEqual(starts[-2:], [0x40, 0])  # start bit set, then cleared after the acknowledge
        self.assertEqual(gui.drive_GetPosition(0, 0), [0, 12.5])
        self.assertEqual(gui.drive_GetInTargetPosition(0, 0), 1)

        # Link down: the drive answers -25 and can be deleted all the same.
        model.command("drop")
        self.assertTrue(wait_until(lambda: gui.drive_GetPosition(0, 0)[0] == -25))
        self.assertEqual(gui.drivePlc_DeleteDriveFromPlc(0, 0), 0)
        self.assertEqual(gui.drivePlc_GetNumberOfDrives(0), 0)
        model.command("restore")
        self.assertEqual(gui.drive_GetPosition(0, 0)[0], -25)  # the daemon reports the empty slot so
        self.assertEqual(gui.drivePlc_GetDeviceName(0), "VirtualPLC")

        self.plc.send_signal(signal.SIGINT)
        out, err = self.plc.communicate(timeout=20)
        self.assertEqual(self.plc.returncode, 0, err)
        self.assertIn(b"localHostDrivePlcDaemon stopped", out)


if __name__ == "__main__":
    unittest.main()
