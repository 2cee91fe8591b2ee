"""travix-daemon's XML-RPC endpoint speaks what an XML-RPC server needs of
HTTP/1.1 (RFC 9112): each case sends raw bytes on one connection and checks
the statuses that come back and whether the connection stays open."""
import socket
import unittest

from travix_harness.daemon import Daemon

REACHABLE = (b"<?xml version='1.0'?><methodCall><methodName>isXmlrpcServerReachable"
             b"</methodName><params></params></methodCall>")
REACHABLE_ANSWER = b"<i4>1</i4>"


def head(version=b"1.1", extra=b"", length=len(REACHABLE), method=b"POST", path=b"/RPC2"):
    return (method + b" " + path + b" HTTP/" + version + b"\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: text/xml\r\n" + extra + b"Content-Length: %d\r\n\r\n" % length)


def call(version=b"1.1", extra=b""):
    return head(version, extra) + REACHABLE


def set_title_in_cdata(text):
    body = (b"<?xml version='1.0'?><methodCall><methodName>set_title</methodName><params>"
            b"<param><value><string><![CDATA[" + text + b"]]></string></value></param>"
            b"</params></methodCall>")
    return head(length=len(body)) + body


class Connection:
    """One raw client connection that reads whole responses."""

    def __init__(self):
        self.socket = socket.create_connection(("127.0.0.1", Daemon.PORT), timeout=20)
        self.pending = b""

    def close(self):
        self.socket.close()

    def _fill(self):
        chunk = self.socket.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.pending += chunk

    def response(self):
        """(status line, header lines in lower case, body) of the next response."""
        while b"\r\n\r\n" not in self.pending:
            self._fill()
        head_bytes, self.pending = self.pending.split(b"\r\n\r\n", 1)
        lines = head_bytes.split(b"\r\n")
        headers = [l.lower() for l in lines[1:]]
        length = 0
        for h in headers:
            if h.startswith(b"content-length:"):
                length = int(h.split(b":", 1)[1])
        while len(self.pending) < length:
            self._fill()
        body, self.pending = self.pending[:length], self.pending[length:]
        return lines[0], headers, body

    def closed_by_peer(self):
        """True when the daemon closes the connection (after what is pending)."""
        try:
            while True:
                chunk = self.socket.recv(65536)
                if not chunk:
                    return True
                self.pending += chunk
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


# name, steps, whether the connection stays open afterwards. A step is
# ("send", bytes) or ("expect", status, header that must be there or None,
# bytes the body must contain or None).
OK = ("expect", 200, None, REACHABLE_ANSWER)
CASES = [
    ("HTTP/1.1 stays open", [("send", call()), OK], True),
    ("HTTP/1.1 Connection: close", [("send", call(extra=b"Connection: close\r\n")),
                                    ("expect", 200, b"connection: close", REACHABLE_ANSWER)], False),
    ("HTTP/1.0 closes", [("send", call(b"1.0")), ("expect", 200, b"connection: close", None)], False),
    ("HTTP/1.0 keep-alive announced and kept",
     [("send", call(b"1.0", b"Connection: Keep-Alive\r\n")),
      ("expect", 200, b"connection: keep-alive", REACHABLE_ANSWER),
      ("send", call(b"1.0", b"Connection: Keep-Alive\r\n")),
      ("expect", 200, b"connection: keep-alive", REACHABLE_ANSWER)], True),
    ("pipelined requests answered in order", [("send", call() + call() + call()), OK, OK, OK], True),
    ("Expect: 100-continue answered before the body",
     [("send", head(extra=b"Expect: 100-continue\r\n")), ("expect", 100, None, None),
      ("send", REACHABLE), OK], True),
    ("HTTP/1.0 expectation ignored",
     [("send", head(b"1.0", b"Expect: 100-continue\r\n") + REACHABLE), ("expect", 200, None, None)],
     False),
    ("unknown expectation", [("send", head(extra=b"Expect: x-magic\r\n")), ("expect", 417, None, None)],
     False),
    ("Content-Length with Transfer-Encoding",
     [("send", head(extra=b"Transfer-Encoding: chunked\r\n") + REACHABLE),
      ("expect", 400, b"connection: close", None)], False),
    ("two different Content-Length values",
     [("send", head(extra=b"Content-Length: 5\r\n") + REACHABLE), ("expect", 400, None, None)], False),
    ("obsolete line folding",
     [("send", head(extra=b"X-Note: a\r\n b\r\n") + REACHABLE), ("expect", 400, None, None)], False),
    ("bare LF in the head",
     [("send", head(extra=b"X-Note: a\nContent-Length: 1\r\n") + REACHABLE),
      ("expect", 400, None, None)], False),
    ("bare CR in the head",
     [("send", head(extra=b"X-Note: a\rContent-Length: 1\r\n") + REACHABLE),
      ("expect", 400, None, None)], False),
    ("GET", [("send", b"GET /RPC2 HTTP/1.1\r\nHost: x\r\n\r\n"), ("expect", 405, b"allow: post", None)],
     False),
    ("PUT", [("send", head(method=b"PUT") + REACHABLE), ("expect", 405, b"allow: post", None)], False),
    ("other path", [("send", head(path=b"/RPC3") + REACHABLE), ("expect", 404, None, None)], False),
    ("chunked body", [("send", b"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\n"
                               b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
                      ("expect", 411, None, None)], False),
    # A string of a few hundred "<" and "&" in CDATA, as Node's xmlrpc sends it.
    ("CDATA full of markup characters",
     [("send", set_title_in_cdata(b"<" * 300 + b"&" * 10)),
      ("expect", 200, None, b"&lt;" * 300 + b"&amp;" * 10)], True),
]


class ConformanceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_conformance_table(self):
        for name, steps, stays_open in CASES:
            with self.subTest(name):
                c = Connection()
                self.addCleanup(c.close)
                for step in steps:
                    if step[0] == "send":
                        c.socket.sendall(step[1])
                        continue
                    _, status, header, body_part = step
                    status_line, headers, body = c.response()
                    self.assertTrue(status_line.startswith(b"HTTP/1.1 %d " % status), status_line)
                    if header is not None:
                        self.assertIn(header, headers)
                    if body_part is not None:
                        self.assertIn(body_part, body)
                if stays_open:
                    # Another call on the same connection is served.
                    c.socket.sendall(call())
                    status_line, _, body = c.response()
                    self.assertTrue(status_line.startswith(b"HTTP/1.1 200 "), status_line)
                    self.assertIn(REACHABLE_ANSWER, body)
                else:
                    self.assertTrue(c.closed_by_peer())
                    self.assertEqual(c.pending, b"")
        self.assertIsNone(self.daemon.process.poll())


if __name__ == "__main__":
    unittest.main()
