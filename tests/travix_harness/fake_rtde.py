"""The robot controller's RTDE server on loopback, for tests and benchmarks of
travix-daemon: the program fake-rtde (the controller the C++ tests and the
cell simulator run), started and commanded line by line over its standard
input.

It answers the handshake as a controller of protocol version 2 does and, after
an accepted start, streams data packages of the recipe the client set up, with
values the test sets by variable name. It can refuse the protocol version or
the start, answer "NOT_FOUND" for a variable, split or join data packages
across writes, interleave text messages and close the connection. One
connection at a time; a new one replaces the old.

    with FakeRtdeController(port=30004) as fake:
        fake.set_robot_state(0, 2, 1, 1.0)
        fake.stream_period = 0.008
        ...
        wait_until(lambda: fake.data_packages_sent > 0)   # travix_harness.process
"""
from travix_harness.peer import Peer


def _number(value):
    return repr(value) if isinstance(value, float) else str(int(value))


class _Setting:
    """A setting of the controller as a property: setting it sends the
    command `to_command(value)`; reading it gives the value last set."""

    def __init__(self, default, to_command):
        self.default = default
        self.to_command = to_command

    def __set_name__(self, owner, name):
        self.attribute = "_" + name

    def __get__(self, fake, owner=None):
        return self if fake is None else getattr(fake, self.attribute, self.default)

    def __set__(self, fake, value):
        fake._ask(self.to_command(value))
        setattr(fake, self.attribute, value)


class FakeRtdeController:
    # Seconds between data packages once started; 0: only send_data_packages().
    stream_period = _Setting(0.0, lambda seconds: "stream-period %d" % round(seconds * 1e6))
    protocol_accepted = _Setting(True, lambda on: "protocol " + ("accept" if on else "refuse"))
    start_accepted = _Setting(True, lambda on: "start " + ("accept" if on else "refuse"))
    packages_per_write = _Setting(1, lambda count: "packages-per-write %d" % count)
    split_writes = _Setting(False, lambda on: "split-writes " + ("on" if on else "off"))
    # A text message after every n-th data package; 0: never.
    text_message_every = _Setting(0, lambda count: "text-message-every %d" % count)

    def __init__(self, port=0):
        self._peer = Peer("fake-rtde", str(port))
        self.port = int(self._peer.served)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Ends the program (killed if it does not end by itself) and reaps it."""
        self._peer.close()

    def _ask(self, command):
        return self._peer.ask(command)

    # Values streamed, by RTDE variable name (a list of six floats for actual_q).
    def set_value(self, name, value):
        values = value if isinstance(value, (list, tuple)) else [value]
        self._ask("set %s %s" % (name, " ".join(_number(v) for v in values)))

    def set_robot_state(self, safety_status_bits, runtime_state, robot_status_bits, target_speed_fraction):
        """The four variables at once: no package carries some old, some new."""
        self._ask("state %d %d %d %s" % (safety_status_bits, runtime_state, robot_status_bits,
                                         _number(float(target_speed_fraction))))

    def add_unknown_variable(self, name):
        """The output setup answers "NOT_FOUND" for `name` from now on."""
        self._ask("unknown-variable " + name)

    def send_data_packages(self, count=1):
        """Writes `count` packages now; returns when, on the clock of time.monotonic()."""
        return int(self._ask("send-data %d" % count)) / 1e6

    def send_raw(self, data):
        if data:
            self._ask("send-raw " + data.hex())

    def close_connection(self):
        """Shuts the current connection down; the client sees it closed."""
        self._ask("close-connection")

    @property
    def requests(self):
        """Every package received, in order, over all connections."""
        return [bytes.fromhex(request) for request in self._ask("requests").split()]

    @property
    def connections(self):
        return int(self._ask("connections"))

    @property
    def data_packages_sent(self):
        return int(self._ask("data-packages-sent"))

    @property
    def streaming(self):
        return self._ask("streaming") == "1"
