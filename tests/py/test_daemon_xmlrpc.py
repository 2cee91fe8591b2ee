"""travix-daemon's remote methods, driven with xmlrpc.client as the GUI
against a fake drive PLC on loopback."""
import socket
import threading
import unittest
import xmlrpc.client

from travix_harness.daemon import Daemon
from travix_harness.fake_plc import FakePlc, Reply
from travix_harness.process import in_private_netns, wait_until

# Every remote method with its signature string, in registration order.
CATALOGUE = [
    ("get_title", "s:"), ("set_title", "s:s"), ("get_message", "s:s"),
    ("isXmlrpcServerReachable", "i:"), ("setIpSettingsPlc", "i:sisss"),
    ("getNetworkScannerStatus", "i:"), ("startNetworkScan", "i:"),
    ("getNetworkScanResults", "s:i"), ("connectDrivePlc", "i:sii"),
    ("disconnectDrivePlc", "i:i"), ("isDrivePlcConnected", "i:i"),
    ("drivePlc_GetMacAdress", "s:i"), ("drivePlc_GetSubNetMask", "s:i"),
    ("drivePlc_GetGateway", "s:i"), ("drivePlc_GetDeviceName", "s:i"),
    ("drivePlc_GetNumberOfDrives", "i:i"), ("drivePlc_SyncRobotState", "i:iiiii"),
    ("drivePlc_AddDriveToPlc", "i:iiis"), ("drivePlc_DeleteDriveFromPlc", "i:ii"),
    ("drive_SetPowerOn", "i:ii"), ("drive_SetPowerOff", "i:ii"),
    ("drive_SetResetTrigger", "i:ii"), ("drive_SetHaltTrigger", "i:ii"),
    ("drive_SetDistancePerMotorRotation", "i:iid"),
    ("drive_SetInstCloneSoftwareLimitSwitches", "i:iiidd"),
    ("drivePlc_CompareInstClonesWithDrive", "i:ii"), ("drive_CheckDriveBasicSettings", "i:ii"),
    ("drive_ResetBusWatchdog", "i:ii"), ("drive_Reboot", "i:ii"),
    ("drive_SaveZeroPointOffset", "i:iii"), ("drive_SaveInstClonesToDrive", "i:iii"),
    ("drive_ExecuteHoming", "i:iiidddidd"), ("drive_MoveAbsolute", "i:iidddd"),
    ("drive_MoveRelative", "i:iidddd"), ("drive_MoveVelocity", "i:iiiddd"),
    ("drive_MoveJog", "i:iiiddddd"), ("drive_GetCurrentFaultCodes", "A:iii"),
    ("drive_GetPowerStatus", "i:ii"), ("drive_GetHomingStatus", "i:ii"),
    ("drive_GetFaultStatus", "i:ii"), ("drive_GetStatusBits", "A:ii"),
    ("drive_GetPowerSetpoint", "i:ii"), ("drive_GetDistancePerMotorRotation", "d:ii"),
    ("drive_GetSoftwareLimitSwitches", "A:ii"), ("drive_GetPosition", "A:ii"),
    ("drive_GetStationary", "i:ii"), ("drive_GetInTargetPosition", "i:ii"),
    ("drive_GetDriveType", "s:ii"), ("drive_GetMaxRotationSpeed", "d:ii"),
]

TYPE_NAMES = {"i": "int", "d": "double", "s": "string", "A": "array"}


class DaemonTestCase(unittest.TestCase):
    def setUp(self):
        self.plc = FakePlc().start()
        self.addCleanup(self.plc.stop)
        self.daemon = Daemon()
        self.addCleanup(self.daemon.stop)
        self.daemon.start()
        self.rpc = self.daemon.proxy()
        self.addCleanup(self.rpc("close"))

    def connect(self, slot=0, plc=None, rpc=None):
        plc = plc or self.plc
        before = plc.connection_count()
        self.assertEqual((rpc or self.rpc).connectDrivePlc("127.0.0.1", plc.port, slot), 0)
        self.assertTrue(plc.wait_for_connections(before + 1))

    def call(self, method, *args):
        """One call on a connection of its own (safe from any thread)."""
        with self.daemon.proxy() as rpc:
            return getattr(rpc, method)(*args)

    def power_on(self):
        self.assertEqual(self.rpc.drivePlc_SyncRobotState(0, 0, 1, 1, 100), 0)


class CatalogueTest(DaemonTestCase):
    def test_every_method_is_registered_with_its_signature(self):
        names = self.rpc.system.listMethods()
        for name, signature in CATALOGUE:
            with self.subTest(name=name):
                self.assertIn(name, names)
                result, params = signature.split(":")
                self.assertEqual(self.rpc.system.methodSignature(name),
                                 [[TYPE_NAMES[c] for c in result + params]])
        self.assertEqual(len([n for n in names if not n.startswith("system.")]), 49)

    def test_sample_methods(self):
        self.assertEqual(self.rpc.isXmlrpcServerReachable(), 1)
        self.assertEqual(self.rpc.get_title(), "No title set (C++)")
        self.assertEqual(self.rpc.set_title("Achse 1"), "Achse 1")
        self.assertEqual(self.rpc.get_title(), "Achse 1 (C++)")
        self.assertEqual(self.rpc.get_message(""), "No name set")
        self.assertEqual(self.rpc.get_message("Ada"), "Hello Ada, welcome to PolyScope!")
        self.assertEqual(self.plc.connection_count(), 0)

    def test_calls_reach_the_plc_per_result_kind(self):
        self.connect()
        self.power_on()
        # method, arguments, scripted answer (None: the fake's default), request line, result
        cases = [
            ("drive_SetPowerOn", (0, 2), "22000;2;-31;", "12000;2;", -31),
            ("drive_GetMaxRotationSpeed", (0, 3), "26650;3;3000.5;0;", "16650;3;", 3000.5),
            ("drivePlc_GetDeviceName", (0,), "25115;VirtualPLC;", "15115;", "VirtualPLC"),
            ("drive_GetStatusBits", (0, 1), "26150;1;0;1;0;1;1;0;", "16150;1;",
             [0, 1, 0, 1, 1, 0]),
            ("drive_GetPosition", (0, 2), "26300;2;0;125.5;", "16300;2;", [0.0, 125.5]),
            ("drive_GetCurrentFaultCodes", (0, 1, 2), "25500;1;0;2;7;0;", "15500;1;2;",
             [0, 2, 7, 0]),
            ("drivePlc_AddDriveToPlc", (0, 4, 2, "192.168.0.10"), None,
             "11000;4;2;192.168.0.10;", 0),
            ("drive_SetInstCloneSoftwareLimitSwitches", (0, 1, 1, -2.5, 100.25), None,
             "12110;1;1;-2.500000;100.250000;", 0),
            ("drive_MoveVelocity", (0, 5, 2, 0.1, 1.0, 1.0), "23030;5;-7;",
             "13030;5;2;0.100000;1.000000;1.000000;", -7),
            ("isDrivePlcConnected", (0,), None, "15000;", 1),
            ("drivePlc_SyncRobotState", (0, 1, 2, 3, 4), None, "15300;1;2;3;4;", 0),
        ]
        for method, args, answer, line, expected in cases:
            with self.subTest(method=method):
                self.plc.clear()
                code = int(line.split(";")[0])
                if answer is not None:
                    self.plc.script_once(code, answer)
                self.assertEqual(getattr(self.rpc, method)(*args), expected)
                self.assertEqual(self.plc.lines(), [line])

    def test_answers_that_are_no_finite_number_do_not_match(self):
        self.connect()
        # XML-RPC cannot carry them: the answer is treated as not matching.
        cases = [
            ("drive_GetPosition", "26300;2;0;inf;", [-21.0, 0.0]),
            ("drive_GetPosition", "26300;2;0;nan;", [-21.0, 0.0]),
            ("drive_GetPosition", "26300;2;-31;nan;", [-25.0, 0.0]),  # value unused
            ("drive_GetSoftwareLimitSwitches", "26260;2;0;1;-inf;5;", [-21.0, -1.0, 0.0, 0.0]),
            ("drive_GetDistancePerMotorRotation", "26250;2;nan;0;", -1.0),
            ("drive_GetMaxRotationSpeed", "26650;2;1e999;0;", -1.0),
        ]
        for method, answer, expected in cases:
            with self.subTest(method=method, answer=answer):
                self.plc.script_once(int(answer[:5]) - 10000, answer)
                self.assertEqual(getattr(self.rpc, method)(0, 2), expected)
        self.assertEqual(self.rpc.isXmlrpcServerReachable(), 1)

    def test_answers_with_bytes_other_than_printable_ascii_do_not_match(self):
        self.connect()
        # Such a text cannot travel in an XML-RPC answer; the call still gets a well-formed one.
        for raw in (b"25115;Virt\xffal;\n", b"25115;Virt\x00al;\n", b"25115;Virt\x01al;\n"):
            with self.subTest(raw=raw):
                self.plc.script_once(15115, Reply(raw=raw))
                self.assertEqual(self.rpc.drivePlc_GetDeviceName(0), "ERROR_1")
        self.assertEqual(self.rpc.drivePlc_GetDeviceName(0), "FakePLC")

    def test_connection_methods(self):
        self.assertEqual(self.rpc.isDrivePlcConnected(0), 0)
        self.connect()
        self.assertEqual(self.rpc.isDrivePlcConnected(0), 1)
        self.assertEqual(self.rpc.disconnectDrivePlc(0), 0)
        self.assertTrue(self.plc.wait_for(lambda p: p.open_connections() == 0))
        self.assertEqual(self.rpc.isDrivePlcConnected(0), 0)
        self.assertEqual(self.rpc.drivePlc_GetDeviceName(0), "ERROR_4")
        self.assertEqual(self.plc.lines(), ["15000;"])
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        self.assertEqual(self.rpc.connectDrivePlc("127.0.0.1", port, 1), -20)
        self.assertTrue(self.daemon.wait_for_output(
            "(EE) Connection to plc-server failed.", stream="stderr"))

    def test_broadcast_and_scanner_methods(self):
        if not in_private_netns():
            self.skipTest("broadcasts only inside a private network namespace")
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.bind(("0.0.0.0", 0))
        listener.settimeout(20)
        port = listener.getsockname()[1]
        self.assertEqual(self.rpc.setIpSettingsPlc("A", port, "B", "C", "D"), 0)
        self.assertEqual(listener.recv(512), b"10000;A;B;C;D;")

        self.assertEqual(self.rpc.getNetworkScannerStatus(), 1)
        self.assertEqual(self.rpc.startNetworkScan(), 0)
        self.assertTrue(wait_until(lambda: self.rpc.getNetworkScannerStatus() == 0))
        self.assertEqual(self.rpc.getNetworkScanResults(0), "")


class HttpFormTest(DaemonTestCase):
    def test_request_naming_the_server_in_its_uri_is_answered_and_the_daemon_ends_cleanly(self):
        # Such a request line (absolute form, with a query) is served like any
        # other; a sanitizer build must still end with status 0.
        body = (b"<?xml version='1.0'?><methodCall><methodName>get_title</methodName>"
                b"<params></params></methodCall>")
        request = (b"POST http://127.0.0.1:%d/RPC2?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   b"Content-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                   % (Daemon.PORT, len(body))) + body
        answer = b""
        with socket.create_connection(("127.0.0.1", Daemon.PORT), timeout=20) as s:
            s.sendall(request)
            while b"</methodResponse>" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer)
        self.assertIn(b"<param><value><string>", answer)
        self.daemon.interrupt()
        self.assertEqual(self.daemon.wait(), 0)


class ParameterTest(DaemonTestCase):
    def test_missing_surplus_or_mistyped_parameters_fault_and_send_nothing(self):
        self.connect()
        self.power_on()
        self.plc.clear()
        cases = [
            ("drive_SetPowerOn", (0, 2, 3)),                     # one too many
            ("drive_GetPosition", (0,)),                         # one missing
            ("drive_SetPowerOn", (0, "2")),                      # string for int
            ("drive_MoveAbsolute", (0, 2, 1, 1.0, 1.0, 1.0)),    # int for double
            ("drive_MoveAbsolute", (0, 2, 1.0, 1.0, 1.0, 1.0, 1.0)),
            ("drivePlc_AddDriveToPlc", (0, 1, 0, 5)),            # int for string
            ("drive_GetCurrentFaultCodes", (0, 1, 2.0)),
            ("drive_MoveAbsolute", (0, 2, float("nan"), 1.0, 1.0, 1.0)),  # not a number
            ("drive_MoveJog", (0, 2, 1, 1.0, 1.0, 1.0, 5.0, float("nan"))),
            ("drivePlc_SyncRobotState", (0, 0, 1, 1)),
            ("connectDrivePlc", ("127.0.0.1", str(self.plc.port), 1)),
            ("disconnectDrivePlc", (0, 0)),
            ("set_title", ("a", "b")),
            ("isXmlrpcServerReachable", (1,)),
        ]
        for method, args in cases:
            with self.subTest(method=method, args=args):
                with self.assertRaises(xmlrpc.client.Fault):
                    getattr(self.rpc, method)(*args)
        # The connection still works and nothing else has reached the PLC.
        self.assertEqual(self.rpc.isDrivePlcConnected(0), 1)
        self.assertEqual(self.plc.lines(), ["15000;"])
        self.assertEqual(self.plc.connection_count(), 1)
        self.assertEqual(self.rpc.get_title(), "No title set (C++)")

    def test_extreme_values_pass_unchanged(self):
        self.connect()
        self.power_on()
        self.plc.clear()
        self.assertEqual(self.rpc.drive_SaveZeroPointOffset(0, -2147483648, 2147483647), 0)
        self.assertEqual(self.rpc.drive_MoveRelative(0, 0, -0.0000004, 1e6, 0.5, 2.0), 0)
        self.assertEqual(self.plc.lines(), [
            "12510;-2147483648;2147483647;",
            "13020;0;-0.000000;1000000.000000;0.500000;2.000000;"])


class ConcurrencyTest(DaemonTestCase):
    # The server runs a call while another one waits for its PLC answer.
    def test_title_is_not_held_up_by_a_waiting_request(self):
        self.connect()
        self.plc.script(16000, Reply(silent=True))
        pending = {}
        waiting = threading.Thread(
            target=lambda: pending.setdefault("result", self.call("drive_GetPowerStatus", 0, 1)))
        waiting.start()
        self.addCleanup(waiting.join, 30)
        self.assertTrue(self.plc.wait_for_requests(1))
        # The PLC stays silent, so the request holds the PLC link for 2 s.
        self.assertEqual(self.rpc.set_title("T"), "T")
        self.assertEqual(self.rpc.get_title(), "T (C++)")
        self.assertTrue(waiting.is_alive())
        waiting.join(30)
        self.assertEqual(pending["result"], -20)


if __name__ == "__main__":
    unittest.main()
