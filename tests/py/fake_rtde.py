"""A robot controller's RTDE server on loopback, for tests of travix-daemon.

Answers the handshake as a controller of protocol version 2 does and, after an
accepted start, streams data packages of the recipe the client set up, with
values the test sets by variable name. It can refuse the protocol version or
the start, answer "NOT_FOUND" for a variable, replace any answer by raw
chunks, split or join data packages across writes, interleave text messages
and close the connection. One connection at a time; a new one replaces the old.

    with FakeRtdeController(port=30004) as fake:
        fake.set_value("robot_status_bits", 1)
        fake.stream_period = 0.008
        ...
        wait_for(lambda: fake.data_packages_sent > 0)
"""
import select
import socket
import struct
import threading
import time

# The controller's own view of the variables it serves: RTDE type and struct format.
SERVED_VARIABLES = {
    "actual_q": ("VECTOR6D", ">6d"),
    "actual_digital_input_bits": ("UINT64", ">Q"),
    "target_speed_fraction": ("DOUBLE", ">d"),
    "actual_digital_output_bits": ("UINT64", ">Q"),
    "runtime_state": ("UINT32", ">I"),
    "robot_status_bits": ("UINT32", ">I"),
    "safety_status_bits": ("UINT32", ">I"),
    "script_control_line": ("UINT32", ">I"),
}

CHUNK_PAUSE = 0.02


def package(kind, payload=b""):
    """A whole package: 16-bit big-endian size, type letter, payload."""
    if isinstance(kind, str):
        kind = ord(kind)
    return struct.pack(">HB", len(payload) + 3, kind) + payload


def text_message(text, source="Controller", level=2):
    """A controller text message package ('M')."""
    t, s = text.encode(), source.encode()
    return package("M", bytes([len(t)]) + t + bytes([len(s)]) + s + bytes([level]))


def wait_for(condition, timeout=15.0, step=0.005):
    """Polls `condition` until it holds or `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
    return True


class FakeRtdeController:
    def __init__(self, port=0, host="127.0.0.1"):
        self.protocol_accepted = True
        self.start_accepted = True
        self.unknown_variables = set()
        self.recipe_id = 1
        self.replies = {}            # type letter -> list of raw chunks ([] = no answer)
        self.text_before_replies = False
        self.stream_period = 0.0     # seconds between data packages; 0: only send_data_packages()
        self.stream_start_delay = 0.0
        self.packages_per_write = 1
        self.split_writes = False
        self.text_message_every = 0
        self.requests = []           # every package received, in order
        self.connections = 0
        self.data_packages_sent = 0
        self.streaming = False
        self.recipe = []
        self._values = {}
        self._lock = threading.RLock()
        self._conn = None
        self._input = b""
        self._next_due = 0.0
        self._split_count = 0
        self._quit = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._quit.set()
        self._thread.join()
        with self._lock:
            if self._conn:
                self._conn.close()
                self._conn = None
        self._listener.close()

    # Values streamed, by RTDE variable name (a list of six floats for actual_q).
    def set_value(self, name, value):
        fmt = SERVED_VARIABLES[name][1]
        with self._lock:
            self._values[name] = struct.pack(fmt, *value) if fmt == ">6d" else struct.pack(fmt, value)

    def set_robot_state(self, safety_status_bits, runtime_state, robot_status_bits, target_speed_fraction):
        with self._lock:
            self.set_value("safety_status_bits", safety_status_bits)
            self.set_value("runtime_state", runtime_state)
            self.set_value("robot_status_bits", robot_status_bits)
            self.set_value("target_speed_fraction", target_speed_fraction)

    def send_data_packages(self, count=1):
        with self._lock:
            self._write(b"".join(self._data_package() for _ in range(count)))
            self.data_packages_sent += count

    def send_raw(self, data):
        with self._lock:
            self._write(data)

    def close_connection(self):
        """Shuts the current connection down; the client sees it closed."""
        with self._lock:
            if self._conn:
                try:
                    self._conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.streaming = False

    # Serving thread.
    def _serve(self):
        while not self._quit.is_set():
            with self._lock:
                conn = self._conn
                timeout = 0.01
                if self.streaming and self.stream_period > 0:
                    timeout = max(0.0, min(timeout, self._next_due - time.monotonic()))
            readable, _, _ = select.select([self._listener] + ([conn] if conn else []), [], [], timeout)
            if self._listener in readable:
                self._accept()
            if conn and conn in readable:
                self._read(conn)
            self._stream_due()

    def _accept(self):
        conn, _ = self._listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            if self._conn:
                self._conn.close()
            self._conn = conn
            self._input = b""
            self.recipe = []
            self.streaming = False
            self.connections += 1

    def _read(self, conn):
        try:
            data = conn.recv(4096)
        except OSError:
            data = b""
        with self._lock:
            if conn is not self._conn:
                return
            if not data:
                conn.close()
                self._conn = None
                self.streaming = False
                return
            self._input += data
            while len(self._input) >= 3:
                size = struct.unpack(">H", self._input[:2])[0]
                if size < 3:
                    self._input = b""
                    break
                if len(self._input) < size:
                    break
                request, self._input = self._input[:size], self._input[size:]
                self._handle(request)

    def _handle(self, request):
        self.requests.append(request)
        kind = chr(request[2])
        if self.text_before_replies:
            self._write(text_message("before the answer"))
        if kind in self.replies:
            self._write_chunks(self.replies[kind])
            return
        if kind == "V":
            self._write(package("V", bytes([1 if self.protocol_accepted else 0])))
        elif kind == "v":
            self._write(package("v", struct.pack(">IIII", 5, 11, 3, 12345)))
        elif kind == "O":
            names = request[11:].decode()
            self.recipe = names.split(",") if names else []
            types = [("NOT_FOUND" if name in self.unknown_variables or name not in SERVED_VARIABLES
                      else SERVED_VARIABLES[name][0]) for name in self.recipe]
            self._write(package("O", bytes([self.recipe_id]) + ",".join(types).encode()))
        elif kind == "S":
            self._write(package("S", bytes([1 if self.start_accepted else 0])))
            if self.start_accepted:
                self.streaming = True
                self._next_due = time.monotonic() + self.stream_start_delay
        elif kind == "P":
            self._write(package("P", b"\x01"))
            self.streaming = False

    def _stream_due(self):
        with self._lock:
            if not (self.streaming and self.stream_period > 0 and self._conn):
                return
            now = time.monotonic()
            if self._next_due > now:
                return
            count = max(1, self.packages_per_write)
            self._next_due += self.stream_period * count
            if self._next_due < now - 0.1:
                self._next_due = now  # fell far behind: no burst
            data = b""
            for _ in range(count):
                data += self._data_package()
                self.data_packages_sent += 1
                if self.text_message_every and self.data_packages_sent % self.text_message_every == 0:
                    data += text_message("streaming")
            if self.split_writes and len(data) > 1:
                self._split_count += 1
                cut = 1 + self._split_count % (len(data) - 1)
                self._write_chunks([data[:cut], data[cut:]])
            else:
                self._write(data)

    def _data_package(self):
        payload = bytes([self.recipe_id])
        for name in self.recipe:
            fmt = SERVED_VARIABLES.get(name, (None, ""))[1]
            size = struct.calcsize(fmt) if fmt else 0
            value = self._values.get(name, b"")
            payload += value if len(value) == size else bytes(size)
        return package("U", payload)

    def _write(self, data):
        if not self._conn:
            return
        try:
            self._conn.sendall(data)
        except OSError:
            pass

    def _write_chunks(self, chunks):
        for i, chunk in enumerate(chunks):
            if i:
                time.sleep(CHUNK_PAUSE)
            self._write(chunk)
