"""The fake RTDE controller that end-to-end tests of travix-daemon run against:
checked here with a plain socket client on loopback, so that a failure of a
daemon test points at the daemon, not at its fixture."""
import socket
import struct
import subprocess
import unittest

from travix_harness.fake_rtde import FakeRtdeController
from travix_harness.process import program, wait_until

RECIPE = b"target_speed_fraction,runtime_state,robot_status_bits,safety_status_bits"


class Client:
    """A minimal RTDE client that reassembles packages from the stream."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def next_package(self):
        while True:
            if len(self.buffer) >= 3:
                size = struct.unpack(">H", self.buffer[:2])[0]
                if len(self.buffer) >= size:
                    result, self.buffer = self.buffer[:size], self.buffer[size:]
                    return result
            data = self.sock.recv(4096)
            if not data:
                return None
            self.buffer += data

    def next_of_type(self, kind):
        while True:
            result = self.next_package()
            if result is None or result[2] == ord(kind):
                return result

    def handshake(self, recipe=RECIPE):
        self.send(b"\x00\x05V\x00\x02")
        version = self.next_package()
        self.send(b"\x00\x03v")
        controller = self.next_package()
        self.send(struct.pack(">HBd", 11 + len(recipe), ord("O"), 125.0) + recipe)
        setup = self.next_package()
        self.send(b"\x00\x03S")
        start = self.next_package()
        return version, controller, setup, start


class FakeRtdeControllerTest(unittest.TestCase):
    def start_fake(self):
        fake = FakeRtdeController()
        self.addCleanup(fake.close)
        return fake

    def connect(self, fake):
        client = Client(fake.port)
        self.addCleanup(client.close)
        return client

    def test_answers_the_handshake_and_streams_the_recipe(self):
        fake = self.start_fake()
        fake.set_robot_state(0x401, 2, 1, 0.999)
        fake.stream_period = 0.008
        client = self.connect(fake)
        version, controller, setup, start = client.handshake()
        self.assertEqual(version, b"\x00\x04V\x01")
        self.assertEqual(struct.unpack(">HBIIII", controller), (19, ord("v"), 5, 11, 3, 12345))
        self.assertEqual(len(setup), 31)
        self.assertEqual(setup[:3] + setup[4:], b"\x00\x1fODOUBLE,UINT32,UINT32,UINT32")
        self.assertEqual(start, b"\x00\x04S\x01")
        data = client.next_of_type("U")
        self.assertEqual(struct.unpack(">HBBdIII", data)[3:], (0.999, 2, 1, 0x401))
        self.assertEqual(fake.requests[2], struct.pack(">HBd", 83, ord("O"), 125.0) + RECIPE)

    def test_refusals(self):
        fake = self.start_fake()
        fake.protocol_accepted = False
        fake.add_unknown_variable("runtime_state")
        fake.start_accepted = False
        version, _, setup, start = self.connect(fake).handshake()
        self.assertEqual(version, b"\x00\x04V\x00")
        self.assertEqual(setup[4:], b"DOUBLE,NOT_FOUND,UINT32,UINT32")
        self.assertEqual(start, b"\x00\x04S\x00")
        self.assertFalse(fake.streaming)

    def test_split_joined_and_interleaved_writes_carry_whole_packages(self):
        fake = self.start_fake()
        fake.set_robot_state(0x55555555, 1, 0x55, 0.5)
        fake.stream_period = 0.004
        fake.packages_per_write = 3
        fake.split_writes = True
        fake.text_message_every = 2
        client = self.connect(fake)
        client.handshake()
        kinds = []
        for _ in range(40):
            data = client.next_package()
            kinds.append(chr(data[2]))
            if data[2] == ord("U"):
                self.assertEqual(struct.unpack(">HBBdIII", data)[3:], (0.5, 1, 0x55, 0x55555555))
        self.assertIn("M", kinds)

    def test_closes_and_accepts_a_new_connection(self):
        fake = self.start_fake()
        first = self.connect(fake)
        first.handshake()
        fake.close_connection()
        self.assertIsNone(first.next_of_type("U"))
        second = self.connect(fake)
        self.assertEqual(second.handshake()[3], b"\x00\x04S\x01")
        self.assertTrue(wait_until(lambda: fake.connections == 2))
        fake.send_data_packages(2)
        self.assertEqual(second.next_package()[2], ord("U"))

    def test_values_keep_the_type_the_controller_serves(self):
        fake = self.start_fake()
        q = [0.1, -2.5, 3.0, 1e-300, -0.0, 6.02e23]
        fake.set_value("actual_q", q)
        fake.set_value("actual_digital_input_bits", 2**64 - 1)
        fake.set_value("script_control_line", 2**32 - 1)
        fake.set_value("target_speed_fraction", 1.0 / 3)
        client = self.connect(fake)
        client.handshake(b"actual_q,actual_digital_input_bits,script_control_line,target_speed_fraction")
        fake.send_data_packages()
        data = client.next_of_type("U")
        self.assertEqual(list(struct.unpack(">HBB6dQId", data)[3:]), q + [2**64 - 1, 2**32 - 1, 1.0 / 3])

    def test_bad_commands_are_answered_and_the_program_serves_on(self):
        bad = ["", "no-such-command", "state 1 2 3", "state -1 2 3 0.5", "set no_such_variable 1",
               "set runtime_state 4294967296", "set runtime_state 1.5", "set actual_q 1 2 3",
               "set target_speed_fraction fast", "stream-period -1", "protocol maybe",
               "split-writes", "send-data x", "send-raw 0g", "send-raw 123"]
        with subprocess.Popen([program("fake-rtde")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True) as fake:
            try:
                answers, _ = fake.communicate("\n".join(bad + ["state 1 2 3 0.5", "connections"]) + "\n",
                                              timeout=20)
            except subprocess.TimeoutExpired:
                fake.kill()
                raise
        lines = answers.splitlines()
        self.assertEqual(lines[0].split()[:2], ["ready", "port"])
        for command, answer in zip(bad, lines[1:]):
            self.assertTrue(answer.startswith("error "), (command, answer))
        self.assertEqual(lines[len(bad) + 1:], ["ok", "ok 0"])
        self.assertEqual(fake.returncode, 0)


if __name__ == "__main__":
    unittest.main()
