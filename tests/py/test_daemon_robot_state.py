"""The robot state path end to end: a fake RTDE controller on 127.0.0.1:30004,
the real travix-daemon, a fake drive PLC on slot 0 and the GUI over XML-RPC.

The daemon waits 25 s after its start before it first connects to the
controller, so the streaming scenario runs as one test with one daemon."""
import time
import unittest

from travix_harness import fake_plc, fake_rtde
from travix_harness.daemon import Daemon
from travix_harness.process import wait_until

RTDE_PORT = 30004


class RobotStateTest(unittest.TestCase):
    def setUp(self):
        self.rtde = fake_rtde.FakeRtdeController(port=RTDE_PORT)
        self.addCleanup(self.rtde.close)
        self.plc = fake_plc.FakePlc()
        self.plc.start()
        self.addCleanup(self.plc.stop)
        self.daemon = Daemon()
        self.addCleanup(self.daemon.stop)

    def sync_lines(self):
        return [line for line in self.plc.lines() if line.startswith("15300;")]

    def moves(self):
        return [line for line in self.plc.lines() if line.startswith("13010;")]

    def test_robot_state_reaches_the_plc_and_gates_motion(self):
        self.daemon.start()
        gui = self.daemon.proxy()
        self.assertEqual(gui.connectDrivePlc("127.0.0.1", self.plc.port, 0), 0)

        # Before any robot state the motion gate is closed and nothing is sent.
        self.assertEqual(gui.drive_MoveAbsolute(0, 2, 10.0, 1.0, 1.0, 1.0), -80)

        # Robot not powered on: the state is forwarded, motion still refused.
        self.rtde.set_robot_state(4, 1, 0, 0.999)
        self.rtde.stream_period = 0.008
        self.assertTrue(wait_until(lambda: len(self.sync_lines()) >= 5, timeout=60),
                        self.daemon.stderr_lines())
        # The handshake the controller saw, in order.
        kinds = [chr(r[2]) for r in self.rtde.requests]
        self.assertEqual(kinds[:4], ["V", "v", "O", "S"])
        self.assertEqual(set(self.sync_lines()), {"15300;4;1;0;99;"})
        self.assertEqual(gui.drive_MoveAbsolute(0, 2, 10.0, 1.0, 1.0, 1.0), -80)
        self.assertEqual(self.moves(), [])

        # Robot powered on: the next move goes through to the PLC.
        self.rtde.set_robot_state(0, 2, 1, 1.0)
        self.assertTrue(self.plc.wait_for(lambda p: "15300;0;2;1;100;" in p.lines()))
        self.assertEqual(gui.drive_MoveAbsolute(0, 2, 10.0, 1.0, 1.0, 1.0), 0)
        self.assertEqual(self.moves(), ["13010;2;10.000000;1.000000;1.000000;1.000000;"])

        # Powered off again: refused again.
        self.rtde.set_robot_state(0, 2, 0, 0.0)
        self.assertTrue(self.plc.wait_for(lambda p: "15300;0;2;0;0;" in p.lines()))
        self.assertEqual(gui.drive_MoveAbsolute(0, 2, 10.0, 1.0, 1.0, 1.0), -80)
        self.assertEqual(len(self.moves()), 1)

        # The controller goes away while the robot is on: reported, and motion
        # is refused while the robot's state is unknown.
        self.rtde.set_robot_state(0, 2, 1, 1.0)
        self.assertTrue(self.plc.wait_for(lambda p: p.lines()[-1] == "15300;0;2;1;100;"))
        self.assertEqual(gui.drive_MoveAbsolute(0, 2, 10.0, 1.0, 1.0, 1.0), 0)
        self.rtde.protocol_accepted = False
        self.rtde.close_connection()
        self.assertTrue(self.daemon.wait_for_output(
            "(EE) [Travix RtdeSyncRobotState] Error while receiving rtde data.", stream="stderr"))
        self.assertTrue(self.daemon.wait_for_output(
            "(EE) [Travix RtdeSyncRobotState] Error while creating RTDE-connection.", stream="stderr"))
        self.assertEqual(gui.drive_MoveAbsolute(0, 2, 10.0, 1.0, 1.0, 1.0), -80)
        self.assertEqual(len(self.moves()), 2)

        # The controller is back: reconnected from scratch, the stream goes on
        # from the new connection's data and motion is allowed again.
        self.rtde.set_robot_state(0, 7, 1, 0.5)
        self.rtde.protocol_accepted = True
        self.assertTrue(self.plc.wait_for(lambda p: "15300;0;7;1;50;" in p.lines(), timeout=30))
        self.assertEqual(gui.drive_MoveAbsolute(0, 2, 10.0, 1.0, 1.0, 1.0), 0)

        self.daemon.interrupt()
        self.assertEqual(self.daemon.wait(60), 0)

    def test_interrupt_during_start_delay_stops_at_once(self):
        self.daemon.start()
        started = time.monotonic()
        self.daemon.interrupt()
        self.assertEqual(self.daemon.wait(20), 0)
        # Well before the 25 s start delay would have ended.
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual(self.rtde.connections, 0)
        self.assertEqual(self.daemon.stderr_lines()[-1], "XmlrpcServerDaemon::shutdown")


if __name__ == "__main__":
    unittest.main()
