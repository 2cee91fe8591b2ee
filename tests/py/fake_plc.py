"""A fake drive PLC for tests: a TCP server on loopback that speaks the
semicolon-separated line protocol of the drive PLCs, records every request
line and answers with scripted lines.

API
---
    plc = FakePlc(port=0)        # 0: an ephemeral port; host defaults to 127.0.0.1
    plc.start()                  # listens and accepts in a background thread
    plc.port                     # the port actually bound
    ...
    plc.stop()                   # closes the listener and every connection
    # or:  with FakePlc() as plc: ...    (or self.addCleanup(plc.stop))

Recording (thread-safe):
    plc.requests                 # copy of the list of Request(conn, line, fields,
                                 #   received, answered) in arrival order; conn
                                 #   is the connection's number (0, 1, ...),
                                 #   received/answered are time.monotonic() stamps
                                 #   (answered is None until answered, also when
                                 #   the reply is silence or a close)
    plc.lines()                  # the request lines alone (without line feed)
    plc.clear()                  # forget what was recorded
    plc.connection_count()       # connections accepted so far
    plc.open_connections()       # connections still open
    plc.wait_for(predicate, timeout=20.0)
                                 # waits until predicate(plc) is true; returns
                                 #   True, or False after the time-out
    plc.wait_for_requests(n, timeout=20.0)   # at least n requests recorded
    plc.wait_for_connections(n, timeout=20.0)

Scripted answers, per request code (an int such as 16300):
    plc.script(code, reply)      # used for every request of that code
    plc.script_once(code, reply) # used once, before the standing script
    plc.unscript(code)
    where reply is one of
      - a str: the answer line (a line feed is appended when missing);
      - a callable f(fields) -> str or Reply or None (None: default answer);
      - Reply(line=None, delay=0.0, silent=False, close=False, raw=None):
          line    answer line or callable as above (None: the default answer),
          delay   seconds to wait before answering (the connection serves
                  nothing else meanwhile, as a real PLC would),
          silent  send nothing,
          close   close the connection instead of answering,
          raw     bytes sent as they are (no line feed added).
    Requests whose code is not a number are answered with silence.

Default answer (default_answer(fields)): a plausible PLC: code + 10000, the
drive number echoed for drive requests, status 0, and value fields where the
request's answer carries some ("25000;1;", "25115;FakePLC;", "26300;2;0;0;").

Pushing lines unasked: plc.send(line, conn=None) sends a line on connection
conn, or on every open connection when conn is None.

The real daemon beside it
-------------------------
    daemon = Daemon()            # build's travix-daemon (travix_testlib.program)
    daemon.start(ignore_sigint=False)
                                 # waits for the start line; the daemon listens
                                 #   on 127.0.0.1:Daemon.PORT (44332)
    daemon.proxy()               # a fresh xmlrpc.client.ServerProxy to it
    daemon.stdout_lines(), daemon.stderr_lines()   # output so far (thread-safe)
    daemon.wait_for_output(text, stream="stdout", timeout=20.0)
    daemon.interrupt()           # SIGINT
    daemon.wait(timeout=60.0)    # exit status, or None while still running
    daemon.stop()                # SIGKILL if still running, reap, close pipes
    e.g. self.addCleanup(daemon.stop) right after Daemon().

wait_until(predicate, timeout=20.0, step=0.05): polls predicate() until it is
true (returns True) or the time-out has passed (returns False).
"""

import collections
import os
import signal
import socket
import subprocess
import threading
import time
import xmlrpc.client

import travix_testlib

Request = collections.namedtuple("Request", "conn line fields received answered")


class Reply:
    def __init__(self, line=None, delay=0.0, silent=False, close=False, raw=None):
        self.line = line
        self.delay = delay
        self.silent = silent
        self.close = close
        self.raw = raw


# Codes without a drive number in field 1 (15500 carries one).
_NO_DRIVE = {15000, 15100, 15105, 15110, 15115, 15120, 15300}

# Value fields of the default answers, after code and drive number.
_DEFAULT_FIELDS = {
    15000: ["1"],
    15100: ["02:00:00:00:00:01"],
    15105: ["255.0.0.0"],
    15110: ["0.0.0.0"],
    15115: ["FakePLC"],
    15120: ["0", "0"],
    15300: ["1"],
    16150: ["0", "0", "0", "0", "0", "0"],
    16250: ["0", "0"],
    16260: ["0", "0", "0", "0"],
    16300: ["0", "0"],
    16330: ["0", "0"],
    16350: ["0", "0"],
    16600: ["FakeDrive", "0"],
    16650: ["0", "0"],
}


def wait_until(predicate, timeout=20.0, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def split_fields(line):
    return [f for f in line.split(";") if f]


def default_answer(fields):
    code = int(fields[0])
    answer = [str(code + 10000)]
    if code in _NO_DRIVE:
        answer += _DEFAULT_FIELDS.get(code, [])
    else:
        answer.append(fields[1] if len(fields) > 1 else "0")
        if code == 15500:
            n = int(fields[2]) if len(fields) > 2 and fields[2].lstrip("-").isdigit() else 0
            answer += ["0", str(n)] + ["0"] * max(n, 0)
        else:
            answer += _DEFAULT_FIELDS.get(code, ["0"])
    return "".join(f + ";" for f in answer)


class FakePlc:
    def __init__(self, port=0, host="127.0.0.1"):
        self.host = host
        self.port = port
        self._cond = threading.Condition()
        self._requests = []
        self._scripts = {}
        self._once = collections.defaultdict(collections.deque)
        self._conns = {}
        self._accepted = 0
        self._listener = None
        self._threads = []
        self._stopping = False

    # -- life cycle ---------------------------------------------------------
    def start(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.host, self.port))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self._spawn(self._accept_loop)
        return self

    def stop(self):
        with self._cond:
            self._stopping = True
            conns = list(self._conns.values())
            self._conns.clear()
            self._cond.notify_all()
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
        for c in conns:
            self._close(c)
        for t in self._threads:
            t.join(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- scripting ------------------------------------------------------------
    def script(self, code, reply):
        with self._cond:
            self._scripts[int(code)] = reply

    def script_once(self, code, reply):
        with self._cond:
            self._once[int(code)].append(reply)

    def unscript(self, code):
        with self._cond:
            self._scripts.pop(int(code), None)
            self._once.pop(int(code), None)

    # -- recording ------------------------------------------------------------
    @property
    def requests(self):
        with self._cond:
            return list(self._requests)

    def lines(self):
        return [r.line for r in self.requests]

    def clear(self):
        with self._cond:
            self._requests.clear()

    def connection_count(self):
        with self._cond:
            return self._accepted

    def open_connections(self):
        with self._cond:
            return len(self._conns)

    def wait_for(self, predicate, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if predicate(self):
                    return True
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                # Wake up now and then: predicates may look at outside state.
                self._cond.wait(min(left, 0.1))

    def wait_for_requests(self, n, timeout=20.0):
        return self.wait_for(lambda p: len(p._requests) >= n, timeout)

    def wait_for_connections(self, n, timeout=20.0):
        return self.wait_for(lambda p: p._accepted >= n, timeout)

    def send(self, line, conn=None):
        data = (line if line.endswith("\n") else line + "\n").encode()
        with self._cond:
            targets = list(self._conns.values()) if conn is None else [self._conns[conn]]
        for c in targets:
            c.sendall(data)

    # -- internals ------------------------------------------------------------
    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(t)
        t.start()

    @staticmethod
    def _close(sock):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()

    def _accept_loop(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._cond:
                if self._stopping:
                    self._close(sock)
                    return
                number = self._accepted
                self._accepted += 1
                self._conns[number] = sock
                self._cond.notify_all()
            self._spawn(self._serve, number, sock)

    def _reply_for(self, fields):
        try:
            code = int(fields[0])
        except (ValueError, IndexError):
            return Reply(silent=True)
        with self._cond:
            if self._once.get(code):
                reply = self._once[code].popleft()
            else:
                reply = self._scripts.get(code)
        if callable(reply):
            reply = reply(fields)
        if reply is None:
            reply = Reply()
        if isinstance(reply, str):
            reply = Reply(line=reply)
        if callable(reply.line):
            produced = reply.line(fields)
            reply = Reply(produced if isinstance(produced, str) else None, reply.delay,
                          reply.silent, reply.close, reply.raw)
        return reply

    def _serve(self, number, sock):
        pending = b""
        try:
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                pending += chunk
                while b"\n" in pending:
                    raw, pending = pending.split(b"\n", 1)
                    if not self._handle(number, sock, raw.decode("latin-1")):
                        return
        except OSError:
            pass
        finally:
            with self._cond:
                self._conns.pop(number, None)
                self._cond.notify_all()
            self._close(sock)

    def _handle(self, number, sock, line):
        """Records and answers one request; False when the connection ends."""
        fields = split_fields(line)
        with self._cond:
            index = len(self._requests)
            self._requests.append(Request(number, line, fields, time.monotonic(), None))
            self._cond.notify_all()
        reply = self._reply_for(fields)
        if reply.delay:
            time.sleep(reply.delay)
        if reply.close:
            return False
        if not reply.silent:
            if reply.raw is not None:
                data = reply.raw
            else:
                text = reply.line if reply.line is not None else default_answer(fields)
                data = (text if text.endswith("\n") else text + "\n").encode("latin-1")
            # Stamped before sending: the peer can react only after this.
            with self._cond:
                self._requests[index] = self._requests[index]._replace(answered=time.monotonic())
                self._cond.notify_all()
            sock.sendall(data)
        return True


class Daemon:
    PORT = 44332
    START_LINE = "XmlrpcServerDaemon (Travix) started"

    def __init__(self, path=None):
        self.path = path or travix_testlib.program("travix-daemon")
        self.process = None
        self._cond = threading.Condition()
        self._out = {"stdout": [], "stderr": []}
        self._readers = []

    def start(self, ignore_sigint=False, wait_started=True, timeout=20.0):
        def preexec():
            if ignore_sigint:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
        self.process = subprocess.Popen(
            [self.path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, preexec_fn=preexec)
        for name in ("stdout", "stderr"):
            t = threading.Thread(target=self._read, args=(name, getattr(self.process, name)),
                                 daemon=True)
            self._readers.append(t)
            t.start()
        if wait_started and not self.wait_for_output(self.START_LINE, timeout=timeout):
            raise AssertionError("travix-daemon did not start: %r %r"
                                 % (self.stdout_lines(), self.stderr_lines()))
        return self

    def _read(self, name, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self._out[name].append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        stream.close()

    def stdout_lines(self):
        with self._cond:
            return list(self._out["stdout"])

    def stderr_lines(self):
        with self._cond:
            return list(self._out["stderr"])

    def wait_for_output(self, text, stream="stdout", timeout=20.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(text in line for line in self._out[stream]):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.1))
            return True

    def proxy(self):
        return xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % self.PORT)

    def interrupt(self):
        os.kill(self.process.pid, signal.SIGINT)

    def wait(self, timeout=60.0):
        """The exit status once the process has ended and its output is read."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for t in self._readers:
            t.join(timeout)
        return status

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for t in self._readers:
            t.join(10)
