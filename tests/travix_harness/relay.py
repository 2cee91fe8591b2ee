"""A relay of the PLC protocol's lines between travix-daemon (the client
side) and virtual-plc, on loopback."""
import collections
import select
import socket
import threading
import time


class Relay:
    """Listens on 127.0.0.1:`port` and passes every connection on to
    127.0.0.1:`target_port`. Requests pass unchanged; with `record`, each
    request line is kept with the monotonic time it went on (`first_after`).
    Answer lines pass, are delayed or are garbled (`set`; garbling draws from
    `rng`). Can drop its connections and refuse new ones for a while. One
    thread, select()."""

    def __init__(self, port, target_port, rng=None, record=False):
        self.target_port = target_port
        self.rng = rng
        self.record = record
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(8)
        self.lock = threading.Lock()
        self.delay = 0.0
        self.garble = 0.0     # chance that an answer line is garbled
        self.refusing = False
        self.drop_now = False
        # [client, upstream, pending answer bytes, queue of (due, bytes), pending request bytes]
        self.pairs = []
        self.garbled = 0
        self.delayed = 0
        self.requests = []    # (monotonic seconds, line) with `record`
        self.recorded = threading.Condition()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def set(self, delay=0.0, garble=0.0):
        with self.lock:
            self.delay, self.garble = delay, garble

    def drop(self, refuse):
        with self.lock:
            self.drop_now = True
            self.refusing = refuse

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        for pair in self.pairs:
            self._close(pair)
        self.listener.close()

    def first_after(self, start, predicate, timeout=10.0):
        """The time of the first request line at or after `start` for which
        predicate(line) holds; None if none comes within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.recorded:
            while True:
                for at, line in self.requests:
                    if at >= start and predicate(line):
                        return at
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.recorded.wait(min(left, 0.1))

    @staticmethod
    def _close(pair):
        for s in pair[:2]:
            try:
                s.close()
            except OSError:
                pass

    def _garbled(self, line):
        body = bytearray(line.rstrip(b"\n"))
        kind = self.rng.randrange(5)
        if kind == 0 and body:   # one byte replaced
            body[self.rng.randrange(len(body))] = self.rng.choice(b"#?x\x00\xff-;")
        elif kind == 1:          # junk of the same length
            body = bytearray(self.rng.choice(b"0123456789;-.abc\xfe") for _ in range(max(1, len(body))))
        elif kind == 2 and len(body) > 2:  # split in two lines
            cut = self.rng.randrange(1, len(body) - 1)
            body = body[:cut] + b"\n" + body[cut:]
        elif kind == 3:          # a junk line in front of the answer
            body = b"99999;x;\n" + body
        else:                    # field separators lost
            body = body.replace(b";", b",")
        return bytes(body) + b"\n"

    def _accept(self, refusing):
        client, _ = self.listener.accept()
        if refusing:
            client.close()
            return
        upstream = socket.socket()
        try:
            upstream.settimeout(2)
            upstream.connect(("127.0.0.1", self.target_port))
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                s.setblocking(False)
            self.pairs.append([client, upstream, b"", collections.deque(), b""])
        except OSError:
            client.close()
            upstream.close()

    def _forward_requests(self, pair, data):
        now = time.monotonic()
        pair[1].sendall(data)
        if self.record:
            pair[4] += data
            lines = pair[4].split(b"\n")
            pair[4] = lines.pop()
            with self.recorded:
                self.requests.extend((now, line.decode("latin-1")) for line in lines)
                self.recorded.notify_all()

    def _queue_answers(self, pair, data, now, delay, garble):
        pair[2] += data
        while b"\n" in pair[2]:
            line, pair[2] = pair[2].split(b"\n", 1)
            line += b"\n"
            due = now
            if delay > 0:
                due = now + delay
                self.delayed += 1
            if garble > 0 and self.rng.random() < garble:
                line = self._garbled(line)
                self.garbled += 1
            if pair[3]:
                due = max(due, pair[3][-1][0])
            pair[3].append((due, line))

    def _run(self):
        while not self.stopping.is_set():
            with self.lock:
                if self.drop_now:
                    for pair in self.pairs:
                        self._close(pair)
                    self.pairs = []
                    self.drop_now = False
                delay, garble, refusing = self.delay, self.garble, self.refusing
            now = time.monotonic()
            wait = 0.05
            for pair in self.pairs:
                if pair[3]:
                    wait = max(0.0, min(wait, pair[3][0][0] - now))
            watched = [self.listener] + [s for pair in self.pairs for s in pair[:2]]
            ready, _, _ = select.select(watched, [], [], wait)
            if self.listener in ready:
                self._accept(refusing)
            dead = []
            now = time.monotonic()
            for pair in self.pairs:
                client, upstream = pair[0], pair[1]
                try:
                    if client in ready:
                        data = client.recv(65536)
                        if not data:
                            raise OSError("client closed")
                        self._forward_requests(pair, data)
                    if upstream in ready:
                        data = upstream.recv(65536)
                        if not data:
                            raise OSError("PLC closed")
                        self._queue_answers(pair, data, now, delay, garble)
                    while pair[3] and pair[3][0][0] <= now:
                        client.sendall(pair[3].popleft()[1])
                except OSError:
                    dead.append(pair)
            for pair in dead:
                self._close(pair)
                self.pairs.remove(pair)
