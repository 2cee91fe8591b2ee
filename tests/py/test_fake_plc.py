"""The fake drive PLC program that the daemon's process-level tests run against,
checked here with a plain socket client on loopback, so that a failure of a
daemon test points at the daemon, not at its fixture."""
import socket
import time
import unittest

from travix_harness.fake_plc import FakePlc, Reply


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.input = self.sock.makefile("rb")

    def close(self):
        self.input.close()
        self.sock.close()

    def request(self, line):
        self.sock.sendall(line.encode() + b"\n")
        return self.read()

    def read(self):
        return self.input.readline().decode("latin-1")


class FakePlcTest(unittest.TestCase):
    def setUp(self):
        self.plc = FakePlc().start()
        self.addCleanup(self.plc.stop)

    def connect(self):
        client = Client(self.plc.port)
        self.addCleanup(client.close)
        return client

    def test_standard_answers_match_what_the_daemon_reads(self):
        client = self.connect()
        cases = [
            ("15000;", "25000;1;\n"),
            ("15115;", "25115;FakePLC;\n"),
            ("15300;0;1;1;50;", "25300;1;\n"),
            ("16000;7;", "26000;7;0;\n"),
            ("16300;2;", "26300;2;0;0;\n"),
            ("16150;3;", "26150;3;0;0;0;0;0;0;\n"),
            ("16600;1;", "26600;1;FakeDrive;0;\n"),
            ("15500;4;2;", "25500;4;0;2;0;0;\n"),
        ]
        for request, answer in cases:
            with self.subTest(request=request):
                self.assertEqual(client.request(request), answer)
        self.assertEqual(self.plc.lines(), [request for request, _ in cases])
        self.assertEqual(self.plc.connection_count(), 1)

    def test_scripts_in_their_order_of_precedence(self):
        client = self.connect()
        self.plc.script(16000, "26000;{1};-31;")
        self.plc.script(16000, "26000;{1};1;", drive=4)
        self.plc.script_once(16000, "26000;{1};-25;")
        self.plc.script_once(16000, Reply(raw=b"26000;4;\xff;\n"), drive=4)
        self.assertEqual(client.request("16000;4;"), "26000;4;\xff;\n")   # once, for the drive
        self.assertEqual(client.request("16000;4;"), "26000;4;-25;\n")    # once, for the code
        self.assertEqual(client.request("16000;4;"), "26000;4;1;\n")      # standing, for the drive
        self.assertEqual(client.request("16000;9;"), "26000;9;-31;\n")    # standing, for the code
        self.plc.unscript(16000)
        self.assertEqual(client.request("16000;9;"), "26000;9;0;\n")
        self.plc.send("22000;1;0;")
        self.assertEqual(client.read(), "22000;1;0;\n")

    def test_delay_silence_and_close(self):
        client = self.connect()
        self.plc.script_once(16300, Reply(delay=0.2))
        start = time.monotonic()
        self.assertEqual(client.request("16300;1;"), "26300;1;0;0;\n")
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        request = self.plc.requests[-1]
        self.assertGreaterEqual(request.answered - request.received, 0.19)

        self.plc.script_once(16000, Reply(silent=True))
        client.sock.sendall(b"16000;1;\n")
        self.assertTrue(self.plc.wait_for_requests(2))
        self.assertIsNone(self.plc.requests[-1].answered)
        self.assertEqual(client.request("15000;"), "25000;1;\n")  # nothing was sent for the silent one

        self.plc.script_once(15000, Reply(close=True))
        self.assertEqual(client.request("15000;"), "")
        self.assertTrue(self.plc.wait_for(lambda p: p.open_connections() == 0))
        self.assertEqual([r.conn for r in self.plc.requests], [0, 0, 0, 0])


if __name__ == "__main__":
    unittest.main()
