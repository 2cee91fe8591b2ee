"""virtual-plc as a process: start and stop lines, SIGINT and SIGTERM, a second instance,
and raw request lines over TCP on loopback."""
import signal
import socket
import time
import unittest

from travix_harness.vplc import PORT, STOP_LINE, VirtualPlc


class Client:
    def __init__(self, test, port=PORT):
        deadline = time.monotonic() + 20
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        test.addCleanup(self.sock.close)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_line(self, timeout=5):
        self.sock.settimeout(timeout)
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def request(self, line):
        self.send(line.encode() + b"\n")
        return self.read_line()


class VirtualPlcProcessTest(unittest.TestCase):
    def test_serves_requests_and_stops_on_sigint(self):
        plc = VirtualPlc.for_test(self)
        self.assertTrue(plc.out.wait_for("(II) Socket-server succesfully started."))
        # Written by the main thread, beside the worker thread's first line.
        self.assertTrue(plc.out.wait_for("localHostDrivePlcDaemon started"))
        client = Client(self)
        self.assertEqual(client.request("15000;"), "25000;1;")
        self.assertTrue(plc.out.wait_for("(II) Socket succesfully connected with client."))
        # No answer to an unknown or short request; the next one is served.
        client.send(b"99999;1;\n16300;\n15115;\n")
        self.assertEqual(client.read_line(), "25115;VirtualPLC;")
        self.assertEqual(client.request("15120;"), "25120;0;0;")
        self.assertEqual(client.request("16300;3;"), "26300;3;-31;0;")
        # Makes this program does not drive yet.
        self.assertEqual(client.request("11000;0;7;1;"), "21000;0;-10;")
        # A CMMT is driven; its link starts in error.
        self.assertEqual(client.request("11000;1;2;127.0.0.9;"), "21000;1;0;")
        self.assertEqual(client.request("16300;1;"), "26300;1;-25;0;")
        self.assertTrue(plc.err.wait_for("(EE) [LocalHostDrivePlcDaemon] Invalid driveType."))

        self.assert_stops_in_order(plc, signal.SIGINT, "LocalHostDrivePlcDaemon::handler caught CTRL-C")

    def test_sigterm_stops_in_order_also_when_sigint_is_ignored(self):
        # A service manager stops with SIGTERM; a program started in the
        # background of a script has SIGINT ignored.
        plc = VirtualPlc.for_test(self, ignore_sigint=True)
        client = Client(self)
        self.assertEqual(client.request("11000;1;2;127.0.0.9;"), "21000;1;0;")
        self.assert_stops_in_order(plc, signal.SIGTERM, "LocalHostDrivePlcDaemon::handler caught signal: 15")

    def assert_stops_in_order(self, plc, signal_number, caught):
        self.assertEqual(plc.interrupt(signal_number), 0)
        self.assertTrue(plc.err.has(caught))
        self.assertTrue(plc.err.has("LocalHostDrivePlcDaemon::shutdown"))
        self.assertTrue(plc.out.has(STOP_LINE))

    def test_sigint_has_no_effect_when_ignored_at_start(self):
        plc = VirtualPlc.for_test(self, ignore_sigint=True)
        client = Client(self)
        plc.process.send_signal(signal.SIGINT)
        self.assertEqual(client.request("15000;"), "25000;1;")
        self.assertIsNone(plc.process.poll())
        self.assertFalse(plc.err.has("caught CTRL-C"))

    def test_second_instance_cannot_bind_and_stops(self):
        first = VirtualPlc.for_test(self)
        self.assertTrue(first.out.wait_for("(II) Socket-server succesfully started."))
        second = VirtualPlc.for_test(self)
        self.assertEqual(second.process.wait(timeout=20), 0)
        second.out.join()
        second.err.join()
        self.assertTrue(second.err.has("(EE) Error binding socket. FILE: SocketServer"))
        self.assertTrue(second.err.has("(EE) [LocalHostDrivePlcDaemon] Can not create an Socketserver."))
        self.assertTrue(second.out.has(STOP_LINE))
        self.assertEqual(Client(self).request("15000;"), "25000;1;")

    def test_serves_when_started_without_standard_input_and_output(self):
        # Sockets must not take the places of the closed standard streams:
        # descriptor 0 counts as "none", and log lines must not reach a client.
        plc = VirtualPlc.for_test(self, closed_fds=(0, 1))
        client = Client(self)
        self.assertEqual(client.request("15000;"), "25000;1;")
        self.assertEqual(client.request("15115;"), "25115;VirtualPLC;")
        self.assertEqual(plc.interrupt(), 0)
        self.assertTrue(plc.err.has("LocalHostDrivePlcDaemon::shutdown"))


class HostileLinesTest(unittest.TestCase):
    """Lines a client can send that once went unanswered or dropped it."""

    def setUp(self):
        self.plc = VirtualPlc.for_test(self)
        self.client = Client(self)

    def test_near_limit_lines_all_get_an_answer_that_fits(self):
        cases = []
        for n in (1005, 1011, 1013, 1015):
            cases.append(("16020;" + "1" * n + ";", "26020;2147483647;-31;"))
            cases.append(("16020;" + "0" * (n - 1) + "3;", "26020;3;-31;"))
        for n in (1009, 1011, 1013):
            cases.append(("15500;0;" + "0" * n + ";", "25500;0;-31;0;"))
        for line, answer in cases:
            with self.subTest(length=len(line), start=line[:8]):
                self.assertLessEqual(len(line), 1022)
                self.assertEqual(self.client.request(line), answer)
        # Short fields still go back exactly as received.
        self.assertEqual(self.client.request("16020;003;"), "26020;003;-31;")
        self.assertEqual(self.client.request("15000;"), "25000;1;")

    def test_burst_of_short_lines_in_one_write_is_answered_line_by_line(self):
        for count in (146, 147, 600):
            with self.subTest(count=count):
                self.client.send(b"15000;\n" * count)
                for _ in range(count):
                    self.assertEqual(self.client.read_line(), "25000;1;")
        # One unfinished line longer than the limit still drops the client.
        self.client.send(b"1" * 1100)
        try:
            self.assertIsNone(self.client.read_line(timeout=20))
        except ConnectionResetError:
            pass
        self.assertTrue(self.plc.err.wait_for("(EE) ERROR overflow socket-read-buffer."))

    def test_closed_client_is_logged_with_the_real_reason(self):
        self.assertEqual(self.client.request("15000;"), "25000;1;")
        self.client.sock.close()
        self.assertTrue(self.plc.err.wait_for(
            ">readDataFromSocketServerAndSort()<. errno: connection closed by the client"))
        self.assertFalse(self.plc.err.has("Resource temporarily unavailable"))


if __name__ == "__main__":
    unittest.main()
