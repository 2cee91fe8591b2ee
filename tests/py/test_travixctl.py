"""travixctl against the real travix-daemon (with a fake drive PLC behind it),
against a small XML-RPC server that refuses calls, and with nobody listening."""
import signal
import socket
import subprocess
import threading
import unittest
import xmlrpc.client
import xmlrpc.server

from test_daemon_xmlrpc import DaemonTestCase
from travix_harness.process import program

CTL = program("travixctl")
MOVE_SIGNATURE = "drive_MoveAbsolute(int, int, double, double, double, double) -> int"


def travixctl(*args, timeout=60):
    return subprocess.run([CTL, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=timeout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AgainstDaemon(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.connect()
        self.power_on()  # motion passes the daemon's gate
        self.plc.clear()

    def test_list_shows_every_method_with_its_signature(self):
        done = travixctl("list")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertIn(MOVE_SIGNATURE, lines)
        self.assertIn("get_title() -> string", lines)
        self.assertIn("drive_GetPosition(int, int) -> array", lines)
        self.assertIn("drivePlc_AddDriveToPlc(int, int, int, string) -> int", lines)
        self.assertEqual(len([l for l in lines if not l.startswith("system.")]), 49)

    def test_call_types_each_argument_and_prints_the_result(self):
        # arguments, scripted answer (None: the fake's default), request line, printed result
        cases = [
            (["drive_MoveAbsolute", "0", "2", "1.5", "+10", "1e2", "100"], "23010;2;-7;",
             "13010;2;1.500000;10.000000;100.000000;100.000000;", "-7"),
            (["drive_SaveZeroPointOffset", "0", "1", "-5"], None, "12510;1;-5;", "0"),
            (["drive_GetPosition", "0", "3"], "26300;3;0;12.25;", "16300;3;", "0 12.25"),
            (["drivePlc_AddDriveToPlc", "0", "4", "2", "127.0.0.5 x"], None,
             "11000;4;2;127.0.0.5 x;", "0"),
            (["drivePlc_GetDeviceName", "0"], None, "15115;", "FakePLC"),
            (["get_message", ""], None, None, "No name set"),
        ]
        for args, answer, line, printed in cases:
            with self.subTest(args=args):
                self.plc.clear()
                if answer is not None:
                    self.plc.script_once(int(answer[:5]) - 10000, answer)
                done = travixctl("call", *args)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, printed + "\n", ""))
                self.assertEqual(self.plc.lines(), [line] if line else [])

    def test_wrong_arguments_name_the_signature_and_send_nothing(self):
        cases = [
            (["0", "2", "1.5"], "takes 6 arguments, 3 given"),
            (["0", "2", "1", "1", "1", "1", "1"], "takes 6 arguments, 7 given"),
            (["0", "x", "1", "1", "1", "1"], 'argument 2 "x" is not an int'),
            (["0", "1.5", "1", "1", "1", "1"], 'argument 2 "1.5" is not an int'),
            (["0", "2147483648", "1", "1", "1", "1"], "is not an int"),
            (["0", "2", "nan", "1", "1", "1"], 'argument 3 "nan" is not a finite double'),
            (["0", "2", "1", "inf", "1", "1"], "is not a finite double"),
            (["0", "2", "1", "1", "1", "1,5"], "is not a finite double"),
            (["0", "2", "", "1", "1", "1"], "is not a finite double"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                done = travixctl("call", "drive_MoveAbsolute", *args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, "")
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertIn("expected " + MOVE_SIGNATURE, done.stderr)
        self.assertEqual(self.plc.lines(), [])

    def test_unknown_method_and_command_line_mistakes(self):
        for args, text in [(["call", "drive_Fly", "0"], 'no method "drive_Fly"'),
                           (["call"], "which method"), (["fly"], 'unknown command "fly"'),
                           (["--port", "x", "list"], '"--port"'),
                           (["watch", "--count", "0"], '"--count"'),
                           (["watch", "--interval", "-1"], "--interval")]:
            with self.subTest(args=args):
                done = travixctl(*args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(text, done.stderr)
        self.assertEqual(self.plc.lines(), [])

    def script_drives(self):
        # Drive 0 is powered and in target, drive 1 has lost its link, the
        # other slots are empty.
        self.plc.script(16000, "26000;{1};-31;")
        self.plc.script(16000, "26000;0;1;", drive=0)
        self.plc.script(16000, "26000;1;-25;", drive=1)
        self.plc.script(16600, "26600;{1};SiemensV90;0;")
        self.plc.script(16300, "26300;{1};0;12.5;")
        self.plc.script(16350, "26350;{1};1;0;")

    def test_watch_prints_a_table_per_sample(self):
        self.script_drives()
        done = travixctl("watch", "--slot", "0", "--count", "2", "--interval", "0.05")
        self.assertEqual(done.returncode, 0, done.stderr)
        samples = [s for s in done.stdout.split("\n\n") if s.strip()]
        self.assertEqual(len(samples), 2)
        for sample in samples:
            rows = sample.splitlines()
            self.assertEqual(rows[0], "PLC slot 0")
            self.assertEqual(len(rows), 4, sample)  # title, header, drives 0 and 1
            self.assertEqual(rows[2].split(), ["0", "SiemensV90", "12.500", "on", "yes", "no", "ok"])
            self.assertEqual(rows[3].split()[0], "1")
            self.assertEqual(rows[3].split()[-1], "lost")

    def test_watch_runs_until_ctrl_c(self):
        self.script_drives()
        process = subprocess.Popen([CTL, "watch", "--interval", "0.05"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(process.kill)
        first = process.stdout.readline()
        self.assertEqual(first, "PLC slot 0\n")
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, err)

    def test_daemon_gone_during_watch(self):
        self.script_drives()
        process = subprocess.Popen([CTL, "watch", "--interval", "0.05"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(process.kill)
        self.assertEqual(process.stdout.readline(), "PLC slot 0\n")
        self.daemon.stop()
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 3)
        self.assertIn("cannot reach travix-daemon", err)


class RefusingServer(unittest.TestCase):
    """A call the server answers with a fault exits with status 1."""

    def test_fault_is_a_failed_call(self):
        server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False)
        self.addCleanup(server.server_close)

        def refuse(value):
            raise xmlrpc.client.Fault(-501, "drive refused")

        server.register_function(refuse, "refuse")
        server.register_function(lambda name: [["int", "int"]], "system.methodSignature")
        server.register_function(lambda: ["refuse"], "system.listMethods")
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(server.shutdown)
        port = str(server.server_address[1])

        done = travixctl("--port", port, "call", "refuse", "3")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "travixctl: refuse failed: drive refused (fault -501)\n")
        done = travixctl("--port", port, "list")
        self.assertEqual((done.returncode, done.stdout), (0, "refuse(int) -> int\n"))


class NobodyListening(unittest.TestCase):
    def test_unreachable_daemon(self):
        port = str(free_port())
        for args in (["list"], ["call", "get_title"], ["watch", "--count", "1"]):
            with self.subTest(args=args):
                done = travixctl("--port", port, "--timeout", "2000", *args)
                self.assertEqual(done.returncode, 3)
                self.assertEqual(done.stdout, "")
                self.assertTrue(done.stderr.startswith(
                    "travixctl: cannot reach travix-daemon at http://127.0.0.1:%s/RPC2" % port),
                    done.stderr)


if __name__ == "__main__":
    unittest.main()
