"""End to end, one drive of each kind: the GUI (Python's xmlrpc.client) talks
to the real travix-daemon, which talks to the real virtual-plc over TCP on
loopback, which drives the drive's model:
  - a SINAMICS V90 simulated at register level on the far end of a pty
    (travix-sim-line), and an Rtelligent NT60's registers on such a line:
    virtual-plc always opens /dev/ttyUSB0, so it runs in a mount namespace of
    its own where /dev/ttyUSB0 is that pty (skipped where none can be made);
  - a Festo CMMT-AS (cmmt-model) on 127.0.0.2, port 502, over Modbus TCP.
The robot controller is the fake one (fake-rtde) where the case moves a
drive: powered on, program playing at full speed. Every case ends with
virtual-plc stopping in order on SIGINT."""
import unittest

from travix_harness import fake_rtde
from travix_harness.cmmt_model import CmmtModelProcess
from travix_harness.daemon import Daemon
from travix_harness.process import wait_until
from travix_harness.sim_line import SimLine
from travix_harness.vplc import PORT as PLC_PORT, STOP_LINE, VirtualPlc

RTDE_PORT = 30004
V90_SLAVE, NT60_SLAVE = 3, 7
CMMT_ADDRESS = "127.0.0.2"

# V90 registers (40001-based numbers).
CONTROL_WORD = 40100
TARGET_POSITION = 40102


def set_nt60_position(line, raw):
    """The NT60's actual position: register 8 low word, 9 high word."""
    value = raw & 0xFFFFFFFF
    line.set(NT60_SLAVE, 8, value & 0xFFFF)
    line.set(NT60_SLAVE, 9, value >> 16)


def check_v90(test, gui, slot, line):
    test.assertEqual(gui.drive_SetPowerOn(0, slot), 0)
    test.assertEqual(line.get(V90_SLAVE, CONTROL_WORD) & 0x040F, 0x040F)
    test.assertEqual(gui.drive_GetPowerStatus(0, slot), 1)

    # Motion waits for the robot state (powered on) from the controller.
    home = lambda: gui.drive_ExecuteHoming(0, slot, 0, 0.0, 0.0, 0.0, 0, 0.0, 0.0)
    test.assertTrue(wait_until(lambda: home() != -80, timeout=90), test.daemon.stderr_lines())
    test.assertEqual(home(), 0)
    test.assertEqual(gui.drive_GetHomingStatus(0, slot), 1)
    test.assertEqual(gui.drive_GetPosition(0, slot), [0, 0])

    test.assertEqual(gui.drive_MoveAbsolute(0, slot, 1.25, 0.1, 50.0, 50.0), 0)
    test.assertEqual(line.get(V90_SLAVE, TARGET_POSITION + 1), 125000 & 0xFFFF)
    test.assertEqual(line.get(V90_SLAVE, TARGET_POSITION), 125000 >> 16)
    test.assertEqual(gui.drive_GetPosition(0, slot), [0, 1.25])

    # The line carried the V90's telegrams with at least 4 ms between them.
    telegrams = [t for t in line.telegrams() if t[0] == V90_SLAVE]
    gaps = [b[4] - a[5] for a, b in zip(telegrams, telegrams[1:])]
    test.assertGreater(len(gaps), 20)
    test.assertGreaterEqual(min(gaps), 4000)
    print("\nshortest gap between V90 telegrams: %d us over %d telegrams" % (min(gaps), len(telegrams)))

    # A safety stop from the robot clears control bit 2 (quick stop).
    test.rtde.set_robot_state(0x10, 2, 1, 1.0)
    test.assertTrue(wait_until(lambda: line.get(V90_SLAVE, CONTROL_WORD) & 0x0004 == 0))


def check_nt60(test, gui, slot, line):
    position = lambda: gui.drive_GetPosition(0, slot)
    test.assertEqual(position(), [0, 1234.57])
    set_nt60_position(line, -150000)
    test.assertEqual(position(), [0, -1.5])
    reads = [(t[0], t[2], t[3]) for t in line.telegrams() if t[1] == 3]
    test.assertEqual(reads[:2], [(NT60_SLAVE, 20, 1), (NT60_SLAVE, 84, 1)])
    test.assertEqual(reads[-1], (NT60_SLAVE, 8, 2))

    # Motion is refused by the daemon while the robot is not powered on.
    test.assertEqual(gui.drive_MoveAbsolute(0, slot, 1.0, 1.0, 1.0, 1.0), -80)
    test.assertEqual(gui.drive_GetSoftwareLimitSwitches(0, slot), [0, 1, 6, -6])
    test.assertEqual(gui.drive_GetPowerStatus(0, 3), -31)

    test.assertEqual(gui.drivePlc_DeleteDriveFromPlc(0, slot), 0)
    test.assertEqual(gui.drivePlc_GetNumberOfDrives(0), 0)
    test.assertEqual(position(), [-25, 0])  # the daemon reports any failure so


def last_write(model, address):
    """The values last written at `address` of the CMMT model; None before any write."""
    writes = model.writes(address)
    return writes[-1][1] if writes else None


def check_cmmt(test, gui, slot, model):
    test.assertEqual(gui.drive_GetPosition(0, slot), [0, -0.0015])
    test.assertEqual(gui.drive_SetPowerOn(0, slot), 0)
    test.assertEqual(gui.drive_GetPowerStatus(0, slot), 1)
    test.assertTrue(model.wait(lambda: last_write(model, 0) == [0x040F]))

    # The robot's state opens the motion gate once the daemon reads it (25 s after its start).
    results = []
    test.assertTrue(wait_until(
        lambda: results.append(gui.drive_MoveAbsolute(0, slot, 12.5, 0.1, 1.0, 1.0)) or results[-1] != -80,
        timeout=90))
    test.assertEqual(results[-1], 0)
    # Telegram lines of the model arrive on their own; wait for the last one of the move.
    test.assertTrue(model.wait(lambda: last_write(model, 0) == [0x043F]))
    setpoints = last_write(model, 5)
    test.assertEqual(setpoints[:4], [12500000 & 0xFFFF, 12500000 >> 16, 100, 0])
    starts = [values[0] & 0x40 for _, values in model.writes(0)]
    test.assertEqual(starts[-2:], [0x40, 0])  # start bit set, then cleared after the acknowledge
    test.assertEqual(gui.drive_GetPosition(0, slot), [0, 12.5])
    test.assertEqual(gui.drive_GetInTargetPosition(0, slot), 1)

    # Link down: the drive answers -25 and can be deleted all the same.
    model.command("drop")
    test.assertTrue(wait_until(lambda: gui.drive_GetPosition(0, slot)[0] == -25))
    test.assertEqual(gui.drivePlc_DeleteDriveFromPlc(0, slot), 0)
    test.assertEqual(gui.drivePlc_GetNumberOfDrives(0), 0)
    model.command("restore")
    test.assertEqual(gui.drive_GetPosition(0, slot)[0], -25)  # the daemon reports the empty slot so


class Case:
    """One drive end to end. `model()` starts the drive's model; `on_line`:
    it is a serial line virtual-plc opens as /dev/ttyUSB0. `prepare(model)`
    runs before virtual-plc starts; `check(test, gui, slot, model)` once the
    drive answers its position."""

    def __init__(self, slot, drive_type, address, model, check, on_line, robot, type_name=None,
                 prepare=None, connect_timeout=20):
        self.slot, self.drive_type, self.address = slot, drive_type, address
        self.model, self.check, self.on_line, self.robot = model, check, on_line, robot
        self.type_name, self.prepare, self.connect_timeout = type_name, prepare, connect_timeout


CASES = {
    "v90": Case(1, 0, str(V90_SLAVE), lambda: SimLine("v90:%d" % V90_SLAVE), check_v90, on_line=True,
                robot=True, type_name="Siemens_V90"),
    "nt60": Case(2, 1, str(NT60_SLAVE), lambda: SimLine("regs:%d" % NT60_SLAVE), check_nt60, on_line=True,
                 robot=False, prepare=lambda line: set_nt60_position(line, 123456789)),
    # Supervision connects the drive about 2 s after it was added.
    "cmmt": Case(0, 2, CMMT_ADDRESS, lambda: CmmtModelProcess(CMMT_ADDRESS), check_cmmt, on_line=False,
                 robot=True, type_name="Festo CMMT", prepare=lambda model: model.command("dword 105 -1500"),
                 connect_timeout=30),
}


class EndToEndTest(unittest.TestCase):
    def run_case(self, name):
        case = CASES[name]
        model = case.model()
        self.addCleanup(model.close)
        if case.prepare:
            case.prepare(model)
        self.plc = VirtualPlc.for_test(self, model.pty_number if case.on_line else None)
        if case.robot:
            self.rtde = fake_rtde.FakeRtdeController(port=RTDE_PORT)
            self.addCleanup(self.rtde.close)
            self.rtde.set_robot_state(0, 2, 1, 1.0)
            self.rtde.stream_period = 0.008
        self.daemon = Daemon()
        self.addCleanup(self.daemon.stop)
        self.daemon.start()
        gui = self.daemon.proxy()
        self.addCleanup(gui("close"))

        self.assertTrue(wait_until(lambda: gui.connectDrivePlc("127.0.0.1", PLC_PORT, 0) == 0))
        self.assertEqual(gui.drivePlc_GetDeviceName(0), "VirtualPLC")
        self.assertEqual(gui.drivePlc_AddDriveToPlc(0, case.slot, case.drive_type, case.address), 0)
        self.assertEqual(gui.drivePlc_GetNumberOfDrives(0), 1)
        # The drive's supervision opens its link within a few seconds.
        self.assertTrue(wait_until(lambda: gui.drive_GetPosition(0, case.slot)[0] == 0,
                                   timeout=case.connect_timeout))
        if case.type_name:
            self.assertEqual(gui.drive_GetDriveType(0, case.slot), case.type_name)
        case.check(self, gui, case.slot, model)
        self.assertEqual(gui.drivePlc_GetDeviceName(0), "VirtualPLC")

        # virtual-plc stops in order on SIGINT.
        self.assertEqual(self.plc.interrupt(), 0, self.plc.err.lines)
        self.assertTrue(self.plc.out.has(STOP_LINE))

    def test_v90_power_home_move_position_and_safety_stop(self):
        self.run_case("v90")

    def test_nt60_calls_reach_the_drive_and_come_back(self):
        self.run_case("nt60")

    def test_cmmt_power_move_position_and_a_drive_deleted_while_its_link_is_down(self):
        self.run_case("cmmt")


if __name__ == "__main__":
    unittest.main()
