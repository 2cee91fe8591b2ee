"""travix-daemon as a process: start, interrupt, stop, a taken port and the
address it listens on."""
import os
import signal
import socket
import subprocess
import threading
import unittest
import xmlrpc.client

from travix_harness.daemon import Daemon
from travix_harness.fake_plc import FakePlc, Reply
from travix_harness.process import in_private_netns, program, wait_until

STOPPED = "XmlrpcServerDaemon (Travix) stopped"
CAUGHT = "XmlrpcServerDaemon::handler caught CTRL-C"
CAUGHT_TERM = "XmlrpcServerDaemon::handler caught signal: 15"
SHUTDOWN = "XmlrpcServerDaemon::shutdown"


class ProcessTest(unittest.TestCase):
    def start_daemon(self, **kwargs):
        daemon = Daemon()
        self.addCleanup(daemon.stop)
        return daemon.start(**kwargs)

    def assert_orderly_stop(self, daemon, interrupts=1, caught=CAUGHT):
        self.assertEqual(daemon.wait(), 0, daemon.stderr_lines())
        out = daemon.stdout_lines()
        self.assertIn(Daemon.START_LINE, out)
        self.assertEqual(out[-1], STOPPED)
        self.assertLess(out.index(Daemon.START_LINE), out.index(STOPPED))
        err = daemon.stderr_lines()
        self.assertEqual(err.count(caught), interrupts)
        self.assertEqual(err[-1], SHUTDOWN)
        self.assertEqual(err.count(SHUTDOWN), 1)

    def test_interrupt_stops_the_daemon_in_order(self):
        daemon = self.start_daemon()
        with daemon.proxy() as rpc:
            self.assertEqual(rpc.isXmlrpcServerReachable(), 1)
        daemon.interrupt()
        self.assert_orderly_stop(daemon)

    def test_sigterm_stops_in_order_also_when_sigint_is_ignored(self):
        # A service manager stops with SIGTERM; a program started in the
        # background of a script has SIGINT ignored.
        daemon = self.start_daemon(ignore_sigint=True)
        with daemon.proxy() as rpc:
            self.assertEqual(rpc.isXmlrpcServerReachable(), 1)
        daemon.interrupt(signal.SIGTERM)
        self.assert_orderly_stop(daemon, caught=CAUGHT_TERM)

    def test_call_in_progress_is_finished_and_second_interrupt_is_harmless(self):
        plc = FakePlc().start()
        self.addCleanup(plc.stop)
        plc.script(16000, Reply(silent=True))
        daemon = self.start_daemon()
        with daemon.proxy() as rpc:
            self.assertEqual(rpc.connectDrivePlc("127.0.0.1", plc.port, 0), 0)
        result = {}

        def waiting_call():
            with daemon.proxy() as rpc:
                result["value"] = rpc.drive_GetPowerStatus(0, 1)

        caller = threading.Thread(target=waiting_call)
        caller.start()
        self.addCleanup(caller.join, 30)
        self.assertTrue(plc.wait_for_requests(1))
        daemon.interrupt()
        self.assertTrue(daemon.wait_for_output(CAUGHT, stream="stderr"))
        daemon.interrupt()
        self.assert_orderly_stop(daemon, interrupts=2)
        caller.join(30)
        # The PLC never answered: the call ran into its time-out and was answered.
        self.assertEqual(result.get("value"), -20)

    def test_interrupt_ignored_at_start_stays_ignored(self):
        daemon = self.start_daemon(ignore_sigint=True)
        # An ignored signal is dropped when it is sent, so this is settled at once.
        daemon.interrupt()
        daemon.interrupt()
        with daemon.proxy() as rpc:
            self.assertEqual(rpc.isXmlrpcServerReachable(), 1)
        self.assertIsNone(daemon.process.poll())
        self.assertNotIn(CAUGHT, daemon.stderr_lines())

    def test_taken_port_is_reported_with_exit_status_1(self):
        blocker = socket.socket()
        self.addCleanup(blocker.close)
        # Earlier daemons may have left connections in TIME_WAIT on the port.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", Daemon.PORT))
        blocker.listen(1)
        daemon = self.start_daemon(wait_started=False)
        self.assertEqual(daemon.wait(), 1)
        err = daemon.stderr_lines()
        self.assertTrue(any(line.startswith("(EE) ") and "44332" in line for line in err), err)
        self.assertEqual(err[-1], SHUTDOWN)
        self.assertNotIn(Daemon.START_LINE, daemon.stdout_lines())

    def test_listens_on_loopback_only(self):
        if not in_private_netns():
            self.skipTest("uses the veth address of the private test namespace")
        daemon = self.start_daemon()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("10.213.0.1", Daemon.PORT), timeout=10).close()
        with daemon.proxy() as rpc:
            self.assertEqual(rpc.isXmlrpcServerReachable(), 1)

    def test_started_without_standard_input_and_output(self):
        # The PLC connection must not take the place of the closed standard
        # output: the daemon's own lines would then reach the PLC.
        plc = FakePlc().start()
        self.addCleanup(plc.stop)

        def close_standard_streams():
            os.close(0)
            os.close(1)
        process = subprocess.Popen([program("travix-daemon")],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, preexec_fn=close_standard_streams)

        def end():
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stderr.close()
        self.addCleanup(end)

        rpc = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % Daemon.PORT)

        def reachable():
            try:
                return rpc.isXmlrpcServerReachable() == 1
            except OSError:
                return False
        self.assertTrue(wait_until(reachable))
        self.assertEqual(rpc.connectDrivePlc("127.0.0.1", plc.port, 0), 0)
        # No socket or pipe of the server or the PLC link took their places.
        for descriptor in (0, 1):
            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (process.pid, descriptor)), "/dev/null")
        # A line the PLC sends unasked is discarded with a line on standard
        # output (or, should it come late, taken as the answer).
        plc.send("22000;1;0;")
        self.assertEqual(rpc.drive_SetPowerOn(0, 1), 0)
        self.assertEqual(plc.lines(), ["12000;1;"])
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(60), 0)
        self.assertEqual(process.stderr.read().decode().splitlines()[-1], SHUTDOWN)


if __name__ == "__main__":
    unittest.main()
