"""travix-daemon's XML-RPC endpoint under hostile clients: deep nesting, oversized
requests, idle and slow connections. The GUI keeps being served throughout."""
import http.client
import socket
import time
import unittest

from travix_harness.daemon import Daemon
from travix_harness.process import wait_until


def call_body(method, param_xml):
    return ("<?xml version='1.0'?><methodCall><methodName>%s</methodName><params><param>%s"
            "</param></params></methodCall>" % (method, param_xml)).encode()


def nested_array(depth):
    return ("<value><array><data>" * depth + "<value><int>1</int></value>"
            + "</data></array></value>" * depth)


def nested_struct(depth):
    return ("<value><struct><member><name>m</name>" * depth + "<value><int>1</int></value>"
            + "</member></struct></value>" * depth)


class HostileClientTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()
        self.addCleanup(self.daemon.stop)
        self.daemon.start()

    def post(self, body, headers=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", Daemon.PORT, timeout=timeout)
        self.addCleanup(conn.close)
        conn.request("POST", "/RPC2", body, headers or {"Content-Type": "text/xml"})
        response = conn.getresponse()
        return response.status, response.read()

    def assert_gui_served(self, timeout=5):
        """A GUI call on a new connection gets its answer in a GUI's usual time."""
        socket.setdefaulttimeout(timeout)
        try:
            with self.daemon.proxy() as rpc:
                self.assertEqual(rpc.isXmlrpcServerReachable(), 1)
        finally:
            socket.setdefaulttimeout(None)

    def test_deeply_nested_requests_are_refused_and_the_daemon_keeps_serving(self):
        for param in (nested_array(900), nested_struct(1000), nested_array(5000),
                      "<value>" + "<a>" * 3000 + "</a>" * 3000 + "</value>"):
            status, _ = self.post(call_body("get_title", param))
            self.assertIn(status, (400, 413))
            self.assertIsNone(self.daemon.process.poll())
        # Nesting a GUI could send still reaches the method (which refuses the
        # parameter's type in the usual way).
        status, body = self.post(call_body("get_title", nested_array(5)))
        self.assertEqual(status, 200)
        self.assertIn(b"<fault>", body)
        self.assert_gui_served()

    def test_oversized_and_malformed_requests_get_http_errors(self):
        cases = [
            (call_body("set_title", "<value><string>%s</string></value>" % ("x" * 70000)),
             {"Content-Type": "text/xml"}, 413),
            (call_body("isXmlrpcServerReachable", ""), {"Content-Type": "text/plain"}, 400),
        ]
        for body, headers, expected in cases:
            with self.subTest(expected=expected):
                status, _ = self.post(body, headers)
                self.assertEqual(status, expected)
        # No length, a wrong path, another method.
        for raw, expected in [
            (b"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\n\r\n", b" 411 "),
            (b"POST /other HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n",
             b" 404 "),
            (b"GET /RPC2 HTTP/1.1\r\n\r\n", b" 405 "),
            (b"POST /RPC2 HTTP/1.1\r\n" + b"X-Pad: " + b"y" * 10000 + b"\r\n\r\n", b" 431 "),
        ]:
            with self.subTest(raw=raw[:30]):
                with socket.create_connection(("127.0.0.1", Daemon.PORT), timeout=10) as s:
                    s.sendall(raw)
                    self.assertIn(expected, s.recv(200).split(b"\r\n")[0] + b" ")
        self.assert_gui_served()

    def test_idle_and_slow_connections_do_not_starve_the_gui(self):
        idle = []
        for _ in range(40):
            idle.append(socket.create_connection(("127.0.0.1", Daemon.PORT), timeout=10))
        slow = []
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", Daemon.PORT), timeout=10)
            s.sendall(b"POST /RPC2 HTTP/1.1\r\n")
            slow.append(s)
        for s in idle + slow:
            self.addCleanup(s.close)
        for _ in range(3):
            for s in slow:
                try:
                    s.sendall(b"X")
                except OSError:
                    pass  # already closed by the daemon
            self.assert_gui_served()

    def test_request_not_completed_in_time_is_closed(self):
        s = socket.create_connection(("127.0.0.1", Daemon.PORT), timeout=30)
        self.addCleanup(s.close)
        s.sendall(b"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 500\r\n\r\n<")
        start = time.monotonic()
        data = b""
        while True:
            chunk = s.recv(1000)
            if not chunk:
                break
            data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 408 "), data)
        self.assertLess(time.monotonic() - start, 25)

    def test_kept_alive_connection_serves_many_calls(self):
        def established():
            # Server sides of established connections (state 01) on the port.
            return [l for l in open("/proc/net/tcp").read().splitlines()[1:]
                    if l.split()[1].endswith(":%04X" % Daemon.PORT) and l.split()[3] == "01"]
        with self.daemon.proxy() as rpc:
            for _ in range(100):
                self.assertEqual(rpc.isXmlrpcServerReachable(), 1)
            # One connection served them all.
            self.assertEqual(len(established()), 1)


class HostileAddressTest(unittest.TestCase):
    def test_long_address_is_logged_shortened(self):
        daemon = Daemon()
        self.addCleanup(daemon.stop)
        daemon.start()
        with daemon.proxy() as rpc:
            # As long as a request may be.
            self.assertNotEqual(rpc.connectDrivePlc("1" * 60000, 44331, 0), 0)
            self.assertEqual(rpc.isXmlrpcServerReachable(), 1)
        self.assertTrue(wait_until(lambda: any("60000 characters" in l for l in daemon.stdout_lines()
                                               + daemon.stderr_lines())))
        for line in daemon.stdout_lines() + daemon.stderr_lines():
            self.assertLess(len(line), 1000)


if __name__ == "__main__":
    unittest.main()
