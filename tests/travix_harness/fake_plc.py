"""The fake drive PLC program (fake-plc, tests/tools/fake_plc.cpp) driven from
Python: it listens on 127.0.0.1, records every request line and answers with
the standard answer of a plausible PLC or with scripted replies.

    plc = FakePlc().start()      # a free port; FakePlc(port=N) for a fixed one
    plc.port
    ...
    plc.stop()                   # or: with FakePlc() as plc: ...

Recording (thread-safe; what the program has seen up to the call, so a
request answered before the call is always there):
    plc.requests                 # Request(conn, line, fields, received, answered)
                                 #   in arrival order; conn numbers the connection
                                 #   (0, 1, ...), received/answered are stamps on
                                 #   the clock of time.monotonic() (answered is None
                                 #   until answered, and stays None for silence)
    plc.lines()                  # the request lines alone
    plc.clear()                  # forget what was recorded
    plc.connection_count()       # connections accepted so far
    plc.open_connections()       # connections still open
    plc.wait_for(predicate, timeout=20.0)   # predicate(plc) true in time
    plc.wait_for_requests(n, timeout=20.0)
    plc.wait_for_connections(n, timeout=20.0)

Scripted replies, per request code and optionally per drive number:
    plc.script(code, reply, drive=None)      # for every such request
    plc.script_once(code, reply, drive=None) # once, before the standing script
    plc.unscript(code)
    where reply is a str (the answer line; "{N}" stands for field N of the
    request) or Reply(line=None, delay=0.0, silent=False, close=False, raw=None):
    line None means the standard answer, delay is waited before answering
    (the connection serves nothing else meanwhile), silent sends nothing,
    close closes the connection instead, raw bytes are sent as they are.

plc.send(line) sends a line unasked on the current connection.
"""

import collections
import threading
import time

from travix_harness.peer import Peer

Request = collections.namedtuple("Request", "conn line fields received answered")


class Reply:
    def __init__(self, line=None, delay=0.0, silent=False, close=False, raw=None):
        self.line = line
        self.delay = delay
        self.silent = silent
        self.close = close
        self.raw = raw

    def command(self):
        """The reply in the program's script language."""
        words = ["delay %d" % round(self.delay * 1000)] if self.delay else []
        if self.close:
            words.append("close")
        elif self.silent:
            words.append("silent")
        elif self.raw is not None:
            words.append("raw " + bytes(self.raw).hex())
        elif self.line is not None:
            words.append("line " + self.line.rstrip("\n"))
        else:
            words.append("default")
        return " ".join(words)


def split_fields(line):
    return [f for f in line.split(";") if f]


class FakePlc:
    def __init__(self, port=0):
        self.port = port
        self.peer = None
        self._requests = []
        self._index = {}       # request number -> position in _requests
        self._accepted = 0
        self._open = 0
        self._waiting = threading.local()  # inside wait_for: no round trip per look

    # -- life cycle ---------------------------------------------------------
    def start(self):
        self.peer = Peer("fake-plc", str(self.port), on_event=self._event)
        self.port = int(self.peer.served)
        return self

    def stop(self):
        if self.peer is not None:
            self.peer.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- scripting ------------------------------------------------------------
    def script(self, code, reply, drive=None):
        self._script("always", code, reply, drive)

    def script_once(self, code, reply, drive=None):
        self._script("once", code, reply, drive)

    def unscript(self, code):
        self.peer.ask("unscript %d" % int(code))

    def send(self, line):
        self.peer.ask("send " + line.rstrip("\n"))

    # -- recording ------------------------------------------------------------
    @property
    def requests(self):
        self._sync()
        with self.peer.output.changed:
            return list(self._requests)

    def lines(self):
        return [r.line for r in self.requests]

    def clear(self):
        self._sync()
        with self.peer.output.changed:
            self._requests.clear()
            self._index.clear()

    def connection_count(self):
        self._sync()
        with self.peer.output.changed:
            return self._accepted

    def open_connections(self):
        self._sync()
        with self.peer.output.changed:
            return self._open

    def wait_for(self, predicate, timeout=20.0):
        self._waiting.active = True
        try:
            return self.peer.wait(lambda: predicate(self), timeout)
        finally:
            self._waiting.active = False

    def wait_for_requests(self, n, timeout=20.0):
        return self.wait_for(lambda p: len(p._requests) >= n, timeout)

    def wait_for_connections(self, n, timeout=20.0):
        return self.wait_for(lambda p: p._accepted >= n, timeout)

    # -- internals ------------------------------------------------------------
    def _script(self, when, code, reply, drive):
        if isinstance(reply, str):
            reply = Reply(line=reply)
        key = "%d" % int(code) if drive is None else "%d:%s" % (int(code), drive)
        self.peer.ask("script %s %s %s" % (when, key, reply.command()))

    def _sync(self):
        # The program reports every event before it answers a command, and the
        # events of a request before its answer leaves.
        if not getattr(self._waiting, "active", False):
            self.peer.ask("sync")

    def _event(self, line):
        kind, _, rest = line.partition(" ")
        if kind == "Q":
            number, conn, at, line = rest.split(" ", 3)
            self._index[number] = len(self._requests)
            self._requests.append(Request(int(conn), line, split_fields(line), int(at) / 1e6, None))
        elif kind == "A":
            number, at = rest.split(" ")
            position = self._index.get(number)
            if position is not None:
                self._requests[position] = self._requests[position]._replace(answered=int(at) / 1e6)
        elif kind == "C":
            self._accepted += 1
            self._open += 1
        elif kind == "D":
            self._open -= 1
