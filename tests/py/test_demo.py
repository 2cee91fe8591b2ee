"""The demo of scripts/run.sh, played whole on the simulated cell (run.sh
--demo-only): travix-cellsim, virtual-plc on the cell's serial line through a
private /dev, travix-daemon, and the demo's moves through XML-RPC. Checks its
outcome from the summary it writes, the picture, and that nothing of it is
left behind."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from travix_harness.process import BIN_DIR, in_private_netns, processes_in_this_netns

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run.sh")
TOLERANCE = 0.001


class DemoTest(unittest.TestCase):
    def test_the_demo_moves_stops_and_resumes_every_axis_and_draws_its_picture(self):
        if not in_private_netns():
            self.skipTest("runs only inside the test network namespace (scripts/in-netns.sh)")
        out = tempfile.mkdtemp(prefix="travix-demo-test-")
        self.addCleanup(shutil.rmtree, out, True)
        # The run's temporary files (its work folder, the cell's pty link)
        # go into a folder of this test's own, whatever else runs meanwhile.
        temporary = tempfile.mkdtemp(prefix="travix-demo-tmp-")
        self.addCleanup(shutil.rmtree, temporary, True)
        others_before = processes_in_this_netns()

        run = subprocess.run(["bash", RUN, "--demo-only", "--no-setup", "--out", out, "--bin", BIN_DIR],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=540,
                             env=dict(os.environ, TMPDIR=temporary))
        log = run.stdout[-6000:] + "\n--- stderr\n" + run.stderr[-3000:]
        self.assertEqual(run.returncode, 0, log)
        self.assertIn("[demo] Summary", run.stdout)

        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
        self.assertTrue(summary["ok"], log)
        self.assertEqual(sorted(summary["axes"]), ["cmmt", "nt60", "v90"])
        for name, axis in summary["axes"].items():
            with self.subTest(axis=name):
                self.assertTrue(axis["homed"])
                for move in ("move 1", "move 2 after the release"):
                    self.assertAlmostEqual(axis[move]["position"], axis[move]["target"], delta=TOLERANCE)
                    self.assertAlmostEqual(axis[move]["daemon"], axis[move]["target"], delta=TOLERANCE)
                stop = axis["safeguard stop"]
                # Stopped in the middle of the move, while moving, within its braking distance.
                self.assertGreater(abs(stop["speed"]), 0.05)
                self.assertLessEqual(stop["braked"], stop["allowed"])
                self.assertGreater(abs(stop["stopped at"] - axis["move 2 after the release"]["target"]), 0.05)

        picture = summary["picture"]
        self.assertEqual(os.path.dirname(picture), out)
        self.assertIn("picture: " + picture, run.stdout)
        with open(picture, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        # The robot's events are in the trace the picture marks them from.
        with open(os.path.join(out, "trace.txt")) as f:
            events = re.findall(r"^# event \S+ (robot .*)$", f.read(), re.M)
        for event in ("robot power-on", "robot speed 1.0", "robot safeguard-stop", "robot release"):
            self.assertIn(event, events)

        # Every program stopped in order, nothing left behind.
        for program in ("travix-daemon", "virtual-plc", "travix-cellsim"):
            self.assertRegex(run.stdout, r"\[%s\] .*(stopped|[Ss]top)" % re.escape(program))
        # Nothing of the run is left: no work folder, no pty link.
        self.assertIsNotNone(re.search(r"serial line on /dev/pts/\d+", run.stdout), log)
        self.assertEqual(os.listdir(temporary), [])
        self.assertEqual(processes_in_this_netns(), others_before)

if __name__ == "__main__":
    unittest.main()
