"""travix-cellsim as a process: its control language on a local socket and on
standard input, its stop, and its robot driving the real travix-daemon's
motion gate over RTDE."""
import os
import re
import signal
import socket
import subprocess
import unittest

from travix_harness.cell import CellSim
from travix_harness.daemon import Daemon
from travix_harness.fake_plc import FakePlc
from travix_harness.process import in_private_netns, program, wait_until

CELLSIM = program("travix-cellsim")
CTL = program("travixctl")


class ControlLanguageTest(unittest.TestCase):
    def setUp(self):
        self.cell = CellSim("--rtde-port", "0")
        self.addCleanup(self.cell.stop)

    def test_axis_moves_to_its_target_and_stops_on_a_quick_stop(self):
        cell = self.cell
        self.assertEqual(cell("axis add x 200"), "ok")
        self.assertEqual(cell("axis x move 10 5 50 50"), "error axis refused move")
        self.assertEqual(cell("axis x power-on"), "ok")
        self.assertEqual(cell("axis x move 0.5 5 50 50"), "ok")
        self.assertTrue(wait_until(lambda: cell.axis_state("x")["in_target"] == "1"))
        state = cell.axis_state("x")
        self.assertEqual((float(state["position"]), state["stationary"]), (0.5, "1"))

        # A quick stop in the middle of a long move: standstill short of the target.
        self.assertEqual(cell("axis x move 1000 5 50 50"), "ok")
        self.assertTrue(wait_until(lambda: float(cell.axis_state("x")["velocity"]) == 5.0))
        self.assertEqual(cell("axis x quick-stop"), "ok")
        self.assertTrue(wait_until(lambda: cell.axis_state("x")["stationary"] == "1"))
        state = cell.axis_state("x")
        self.assertLess(float(state["position"]), 1000)
        self.assertEqual(state["in_target"], "0")

        # Hooks: fault, link loss, true position.
        self.assertEqual(cell("axis x fault 4711"), "ok")
        state = cell.axis_state("x")
        self.assertEqual((state["fault"], state["fault_code"], state["powered"]), ("1", "4711", "0"))
        self.assertEqual(cell("axis x link down"), "ok")
        self.assertEqual(cell("axis x position -3.25"), "ok")
        state = cell.axis_state("x")
        self.assertEqual((state["link"], float(state["position"])), ("down", -3.25))

        # Every accepted change is an event with the cell's time.
        self.assertTrue(cell.wait_for_line("axis x quick-stop"))
        self.assertTrue(cell.wait_for_line("axis x fault 4711"))
        self.assertTrue(any(re.match(r"\(II\) \[cellsim\] t=\d+\.\d{3} axis x fault 4711$", l)
                            for l in cell.lines), cell.lines)

    def test_several_clients_and_refusals(self):
        cell = self.cell
        other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(other.close)
        other.connect(cell.control)
        other.sendall(b"robot power-on\nrobot fly\n" + b"x" * 10000 + b"\nrobot state\n")
        replies = other.makefile("r")
        self.addCleanup(replies.close)
        self.assertEqual(replies.readline(), "ok\n")
        self.assertTrue(replies.readline().startswith("error unknown robot command"))
        self.assertEqual(replies.readline(), "error line too long\n")
        self.assertTrue(replies.readline().startswith("ok power=on "))
        self.assertTrue(cell("robot state").startswith("ok power=on "))

    def test_ctrl_c_ends_it_and_removes_the_socket(self):
        cell = self.cell
        cell("axis add x")
        self.assertTrue(wait_until(lambda: os.path.getsize(cell.trace) > 100))
        cell.process.send_signal(signal.SIGINT)
        self.assertEqual(cell.process.wait(timeout=30), 0)
        self.assertFalse(os.path.exists(cell.control))
        with open(cell.trace) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "# time axis position velocity")
        self.assertRegex(lines[1], r"^\d+\.\d{4} x 0\.000000 0\.000000$")


class StandardInputTest(unittest.TestCase):
    def test_commands_on_standard_input_and_quit(self):
        done = subprocess.run([CELLSIM, "--rtde-port", "0"], text=True, capture_output=True,
                              input="robot power-on\nrobot state\nnonsense\nquit\n", timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertRegex(lines[0], r"^ready port \d+$")
        answers = [l for l in lines[1:] if not l.startswith("(II) ")]
        self.assertEqual(answers[0], "ok")
        self.assertTrue(answers[1].startswith("ok power=on safety=0x0001 runtime=1"))
        self.assertTrue(answers[2].startswith("error unknown command"))
        self.assertEqual(answers[3], "ok")


class DaemonOnTheCellTest(unittest.TestCase):
    """The daemon reads the simulated robot (after its 25 s start delay) and
    gates motion by it; travixctl shows the gate."""

    def test_robot_power_gates_motion(self):
        if not in_private_netns():
            self.skipTest("needs the test namespace (fixed port 30004)")
        cell = CellSim()
        self.addCleanup(cell.stop)
        plc = FakePlc().start()
        self.addCleanup(plc.stop)
        daemon = Daemon()
        self.addCleanup(daemon.stop)
        daemon.start()
        with daemon.proxy() as rpc:
            self.assertEqual(rpc.connectDrivePlc("127.0.0.1", plc.port, 0), 0)

        def move():
            return subprocess.run([CTL, "call", "drive_MoveAbsolute", "0", "1", "5", "1", "1", "1"],
                                  capture_output=True, text=True, timeout=60).stdout

        self.assertTrue(plc.wait_for(lambda p: "15300;1;1;0;100;" in p.lines(), timeout=90),
                        daemon.stderr_lines())
        self.assertEqual(move(), "-80\n")
        self.assertEqual(cell("robot power-on"), "ok")
        self.assertEqual(cell("robot speed 0.42"), "ok")
        self.assertTrue(plc.wait_for(lambda p: "15300;1;1;1;42;" in p.lines()))
        self.assertEqual(move(), "0\n")
        self.assertIn("13010;1;5.000000;1.000000;1.000000;1.000000;", plc.lines())
        self.assertEqual(cell("robot safeguard-stop"), "ok")
        self.assertTrue(plc.wait_for(lambda p: "15300;16;1;1;42;" in p.lines()))


if __name__ == "__main__":
    unittest.main()
