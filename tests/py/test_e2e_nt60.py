"""End to end: the GUI (xmlrpc.client) calls the real travix-daemon, which talks
to the real virtual-plc over TCP on loopback, which reads an Rtelligent NT60
simulated on the far end of a pty.

virtual-plc always opens /dev/ttyUSB0. It runs here in a mount namespace of its
own where /dev is a private, empty tmpfs holding only ttyUSB0, a bind of the
pty; nothing of it is visible outside the process, and the machine's /dev is
never touched."""
import os
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import tty
import unittest

import fake_plc
from travix_testlib import program, stop_process

PLC_PORT = 44331
NT60_SLAVE = 7

# Runs a program with /dev/ttyUSB0 bound to a pty: $1 work folder, $2 pty
# number, $3 the program.
PRIVATE_DEV = r'''set -e
mkdir -p "$1/pts"
mount --bind /dev/pts "$1/pts"
mount -t tmpfs tmpfs /dev
touch /dev/ttyUSB0
mount --bind "$1/pts/$2" /dev/ttyUSB0
exec "$3"
'''


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(frame):
    crc = crc16(frame)
    return bytes(frame) + bytes([crc & 0xFF, crc >> 8])


class SimulatedNt60:
    """Modbus RTU slaves on the far end of a pty, answering holding register
    reads (function 3); other slave ids are silent."""

    def __init__(self, slave):
        self.master, self.slave_fd = os.openpty()
        tty.setraw(self.slave_fd)
        self.pty_number = os.path.basename(os.ttyname(self.slave_fd))
        self.registers = {slave: {}}
        self.reads = []
        self.lock = threading.Lock()
        self.wake_r, self.wake_w = os.pipe()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def set_position(self, slave, raw):
        value = raw & 0xFFFFFFFF
        with self.lock:
            self.registers[slave][8] = value & 0xFFFF
            self.registers[slave][9] = value >> 16

    def read_addresses(self):
        with self.lock:
            return list(self.reads)

    def close(self):
        os.write(self.wake_w, b"x")
        self.thread.join(10)
        for fd in (self.master, self.slave_fd, self.wake_r, self.wake_w):
            os.close(fd)

    def _serve(self):
        pending = b""
        while True:
            ready, _, _ = select.select([self.master, self.wake_r], [], [])
            if self.wake_r in ready:
                return
            try:
                pending += os.read(self.master, 512)
            except OSError:
                continue
            while len(pending) >= 8:
                frame = pending[:8]
                if frame[1] != 3 or with_crc(frame[:6]) != frame:
                    pending = pending[1:]
                    continue
                pending = pending[8:]
                self._answer(frame)

    def _answer(self, frame):
        slave, address, count = frame[0], frame[2] << 8 | frame[3], frame[4] << 8 | frame[5]
        with self.lock:
            self.reads.append((slave, address, count))
            registers = self.registers.get(slave)
            if registers is None:
                return
            data = b"".join((registers.get(address + i, 0)).to_bytes(2, "big") for i in range(count))
        os.write(self.master, with_crc(bytes([slave, 3, 2 * count]) + data))


def private_dev_available(workdir, pty_number):
    result = subprocess.run(["unshare", "--mount", "bash", "-c", PRIVATE_DEV, "bash", workdir, pty_number,
                             "/bin/true"], capture_output=True)
    return result.returncode == 0


class EndToEndNt60Test(unittest.TestCase):
    def setUp(self):
        self.line = SimulatedNt60(NT60_SLAVE)
        self.addCleanup(self.line.close)
        self.line.set_position(NT60_SLAVE, 123456789)
        workdir = tempfile.mkdtemp(prefix="travix-e2e-")
        self.addCleanup(shutil.rmtree, workdir, True)
        if not private_dev_available(workdir, self.line.pty_number):
            self.skipTest("no private mount namespace available for /dev/ttyUSB0")

        self.plc = subprocess.Popen(
            ["unshare", "--mount", "bash", "-c", PRIVATE_DEV, "bash", workdir, self.line.pty_number,
             program("virtual-plc")],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.addCleanup(self._stop_plc)

        self.daemon = fake_plc.Daemon()
        self.addCleanup(self.daemon.stop)
        self.daemon.start()
        self.gui = self.daemon.proxy()

    def _stop_plc(self):
        stop_process(self.plc)

    def position(self):
        return self.gui.drive_GetPosition(0, 2)

    def test_calls_reach_the_nt60_and_come_back(self):
        gui = self.gui
        self.assertTrue(fake_plc.wait_until(lambda: gui.connectDrivePlc("127.0.0.1", PLC_PORT, 0) == 0))
        self.assertEqual(gui.drivePlc_GetDeviceName(0), "VirtualPLC")
        self.assertEqual(gui.drivePlc_AddDriveToPlc(0, 2, 1, str(NT60_SLAVE)), 0)
        self.assertEqual(gui.drivePlc_GetNumberOfDrives(0), 1)

        # The drive's supervision opens the serial line within a few seconds.
        self.assertTrue(fake_plc.wait_until(lambda: self.position()[0] == 0, timeout=20))
        self.assertEqual(self.position(), [0, 1234.57])
        self.line.set_position(NT60_SLAVE, -150000)
        self.assertEqual(self.position(), [0, -1.5])
        reads = self.line.read_addresses()
        self.assertEqual(reads[:2], [(NT60_SLAVE, 20, 1), (NT60_SLAVE, 84, 1)])
        self.assertEqual(reads[-1], (NT60_SLAVE, 8, 2))

        # Motion is refused by the daemon while the robot is not powered on.
        self.assertEqual(gui.drive_MoveAbsolute(0, 2, 1.0, 1.0, 1.0, 1.0), -80)
        self.assertEqual(gui.drive_GetSoftwareLimitSwitches(0, 2), [0, 1, 6, -6])
        self.assertEqual(gui.drive_GetPowerStatus(0, 3), -31)

        self.assertEqual(gui.drivePlc_DeleteDriveFromPlc(0, 2), 0)
        self.assertEqual(gui.drivePlc_GetNumberOfDrives(0), 0)
        self.assertEqual(self.position(), [-25, 0])  # the daemon reports any failure so

        # virtual-plc stops in order on SIGINT.
        self.plc.send_signal(signal.SIGINT)
        out, err = self.plc.communicate(timeout=20)
        self.assertEqual(self.plc.returncode, 0, err)
        self.assertIn(b"localHostDrivePlcDaemon stopped", out)


if __name__ == "__main__":
    unittest.main()
