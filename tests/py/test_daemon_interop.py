"""travix-daemon's XML-RPC endpoint with real, widely used clients: Python's
xmlrpc.client, Java's HttpURLConnection (the teach-pendant plug-in's HTTP
stack), curl, ApacheBench and Ruby's xmlrpc library. Each makes a few hundred
calls, kept alive and on new connections, and every value that comes back is
checked, strings with "<", "&" and text outside ASCII included. The calls and
seconds of every client are printed at the end."""
import http.client
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import xmlrpc.client

from travix_harness.daemon import Daemon

URL = "http://127.0.0.1:%d/RPC2" % Daemon.PORT
CALLS = 300
CLIENT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop")

# Each call's name is one of these followed by " #" and the call's number.
NAMES = [
    "Ada",
    "a<b",
    "x & y",
    "<tag>&amp;</tag>",
    "Grüße aus Köln",
    "€ 漢字 ✓",
    "]]> <![CDATA[",
    "\"quoted\" 'single'",
    "<&" * 150 + "ü" * 50,
]


def name_of(i):
    return "%s #%d" % (NAMES[i % len(NAMES)], i)


def plan(i):
    """Call i: (method, parameters, expected result); five methods in turn."""
    kind = i % 5
    if kind == 0:
        return "get_message", (name_of(i),), "Hello %s, welcome to PolyScope!" % name_of(i)
    if kind == 1:
        return "set_title", (name_of(i),), name_of(i)
    if kind == 2:
        return "get_title", (), name_of(i - 1) + " (C++)"
    if kind == 3:
        return "isXmlrpcServerReachable", (), 1
    return "drive_GetPosition", (0, i % 6), [-20.0, 0.0]


def request_body(i):
    method, params, _ = plan(i)
    return xmlrpc.client.dumps(params, method, encoding="utf-8").encode("utf-8")


def result_of(response):
    return xmlrpc.client.loads(response)[0][0]


class InteropTest(unittest.TestCase):
    results = []  # (client, calls, seconds)

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()
        cls.daemon.start()
        cls.work = tempfile.mkdtemp(prefix="travix-interop-")
        cls.names_file = os.path.join(cls.work, "names.txt")
        with open(cls.names_file, "w", encoding="utf-8") as f:
            f.write("\n".join(NAMES) + "\n")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        shutil.rmtree(cls.work, True)
        print("\n%-34s %6s %8s" % ("client", "calls", "seconds"))
        for client, calls, seconds in cls.results:
            print("%-34s %6d %8.2f" % (client, calls, seconds))

    def setUp(self):
        self.assertIsNone(self.daemon.process.poll(), "travix-daemon has ended")

    def run_client(self, label, calls, command, timeout=300, **kwargs):
        """Runs a client program; its output, after recording its time."""
        start = time.monotonic()
        done = subprocess.run(command, capture_output=True, timeout=timeout, **kwargs)
        seconds = time.monotonic() - start
        output = done.stdout.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, "%s: %s %s" % (label, output,
                                                         done.stderr.decode("utf-8", "replace")))
        self.results.append((label, calls, seconds))
        return output

    def test_python_xmlrpc_client(self):
        for label, new_connections in (("python xmlrpc.client keep-alive", False),
                                       ("python xmlrpc.client new conn.", True)):
            start = time.monotonic()
            kept = xmlrpc.client.ServerProxy(URL)
            for i in range(CALLS):
                method, params, expected = plan(i)
                if new_connections:
                    with xmlrpc.client.ServerProxy(URL) as proxy:
                        self.assertEqual(getattr(proxy, method)(*params), expected, i)
                else:
                    self.assertEqual(getattr(kept, method)(*params), expected, i)
            kept("close")()
            self.results.append((label, CALLS, time.monotonic() - start))

    def test_java_http_url_connection(self):
        classes = os.path.join(self.work, "java")
        subprocess.run(["javac", "-d", classes, os.path.join(CLIENT_DIR, "InteropClient.java")],
                       check=True, timeout=300)
        for mode in ("keepalive", "close", "expect"):
            out = self.run_client("java HttpURLConnection " + mode, CALLS,
                                  ["java", "-cp", classes, "InteropClient", URL, self.names_file,
                                   str(CALLS), mode])
            self.assertEqual(out.strip(), "ok %d" % CALLS)

    def test_ruby_xmlrpc(self):
        for mode in ("keepalive", "close"):
            out = self.run_client("ruby xmlrpc " + mode, CALLS,
                                  ["ruby", os.path.join(CLIENT_DIR, "interop_client.rb"), URL,
                                   self.names_file, str(CALLS), mode])
            self.assertEqual(out.strip(), "ok %d" % CALLS)

    def test_curl(self):
        # One curl for all calls of a mode; a block of options per call.
        modes = [
            ("keep-alive", [], lambda i: 1 if i == 0 else 0),
            ("new connections", ['header = "Connection: close"'], lambda i: 1),
            ("--http1.0", ["http1.0"], lambda i: 1),
            ("Expect: 100-continue", ['header = "Expect: 100-continue"', "expect100-timeout = 60"],
             lambda i: 1 if i == 0 else 0),
        ]
        for mode, options, connects in modes:
            with self.subTest(mode):
                folder = tempfile.mkdtemp(dir=self.work)
                config = []
                for i in range(CALLS):
                    body = os.path.join(folder, "%d.xml" % i)
                    with open(body, "wb") as f:
                        f.write(request_body(i))
                    config += ['url = "%s"' % URL, 'header = "Content-Type: text/xml"',
                               'data-binary = "@%s"' % body,
                               'output = "%s.out"' % body, 'dump-header = "%s.head"' % body,
                               r'write-out = "%{http_code} %{num_connects}\n"'] + options
                    if i + 1 < CALLS:
                        config.append("next")
                with open(os.path.join(folder, "config"), "w") as f:
                    f.write("\n".join(config) + "\n")
                out = self.run_client("curl " + mode, CALLS,
                                      ["curl", "-sS", "--max-time", "60", "-K",
                                       os.path.join(folder, "config")])
                lines = out.split("\n")[:CALLS]
                for i in range(CALLS):
                    self.assertEqual(lines[i], "200 %d" % connects(i), (mode, i))
                    with open(os.path.join(folder, "%d.xml.out" % i), "rb") as f:
                        self.assertEqual(result_of(f.read()), plan(i)[2], (mode, i))
                    if "Expect" in mode:
                        with open(os.path.join(folder, "%d.xml.head" % i), "rb") as f:
                            self.assertTrue(f.read().startswith(b"HTTP/1.1 100 Continue\r\n"), i)

    def test_apache_bench(self):
        body = os.path.join(self.work, "ab.xml")
        with open(body, "wb") as f:
            f.write(request_body(0))
        # The answer ab must get every time, checked once here; ab counts an
        # answer of another length as failed.
        conn = http.client.HTTPConnection("127.0.0.1", Daemon.PORT, timeout=20)
        conn.request("POST", "/RPC2", request_body(0), {"Content-Type": "text/xml"})
        answer = conn.getresponse().read()
        conn.close()
        self.assertEqual(result_of(answer), plan(0)[2])
        for label, options in (("ab -k", ["-k"]), ("ab", [])):
            out = self.run_client(label, CALLS,
                                  ["ab", "-n", str(CALLS), "-c", "4", "-s", "30", "-q", *options,
                                   "-p", body, "-T", "text/xml", URL])

            def field(name):
                match = re.search(r"^%s:\s+(\d+)" % re.escape(name), out, re.MULTILINE)
                return int(match.group(1)) if match else None
            self.assertEqual(field("Complete requests"), CALLS, out)
            self.assertEqual(field("Failed requests"), 0, out)
            self.assertIsNone(field("Non-2xx responses"), out)
            self.assertEqual(field("Keep-Alive requests"), CALLS if options else None, out)
            self.assertEqual(field("Document Length"), len(answer), out)


if __name__ == "__main__":
    unittest.main()
