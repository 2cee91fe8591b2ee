"""The control language every peer program speaks (fake-plc, fake-rtde,
cmmt-model, travix-sim-line and travix-cellsim): the start line, "ok" and
"error" answers, a bad command answered and the program serving on, and
"quit" ending it."""
import subprocess
import unittest

from travix_harness.peer import Peer, PeerError
from travix_harness.process import in_private_netns, program

# name: (arguments, start line, a command answered "ok" or "ok VALUE")
PEERS = {
    "fake-plc": ((), r"ready port \d+", "sync"),
    "fake-rtde": (("0",), r"ready port \d+", "connections"),
    "cmmt-model": (("127.0.0.3", "15020"), r"ready port 15020", "set 1 2"),
    "travix-sim-line": (("v90:3", "regs:7"), r"ready pty /dev/pts/\d+", "get 7 1"),
    "travix-cellsim": (("--rtde-port", "0"), r"ready port \d+", "robot state"),
}
BAD = ["", "no-such-command", "quit now"]


class PeerLanguageTest(unittest.TestCase):
    def setUp(self):
        if not in_private_netns():
            self.skipTest("runs only inside the test network namespace (scripts/in-netns.sh)")

    def test_start_line_answers_and_quit(self):
        for name, (args, ready, good) in PEERS.items():
            with self.subTest(name):
                done = subprocess.run([program(name), *args], input="\n".join(BAD + [good, "quit"]) + "\n",
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = [l for l in done.stdout.splitlines() if not l.startswith("(II) ")]
                self.assertRegex(lines[0], "^%s$" % ready)
                for command, answer in zip(BAD, lines[1:]):
                    self.assertTrue(answer.startswith("error "), (command, answer))
                # Served on after the bad commands.
                self.assertRegex(lines[len(BAD) + 1], r"^ok( |$)")
                self.assertEqual(lines[len(BAD) + 2:], ["ok"])

    def test_the_harness_raises_on_error_and_reads_values(self):
        with Peer("travix-sim-line", "regs:7") as line:
            self.assertEqual(line.ask("set 7 5 4711"), "")
            self.assertEqual(line.ask("get 7 5"), "4711")
            with self.assertRaises(PeerError):
                line.ask("get 8 5")
            self.assertEqual(line.ask("get 7 5"), "4711")


if __name__ == "__main__":
    unittest.main()
