"""Both programs started and stopped as a whole: the controller's start-up
script (scripts/travix-service.sh, under dash and busybox sh) and run.sh
started in the background of a script. Every path ends with both programs
stopped in order, the daemon first."""
import os
import shutil
import signal
import socket
import subprocess
import unittest

from travix_harness.process import BIN_DIR, Output, in_private_netns, wait_until

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
SERVICE = os.path.join(SCRIPTS, "travix-service.sh")
RUN = os.path.join(SCRIPTS, "run.sh")

DAEMON_STARTED = "XmlrpcServerDaemon (Travix) started"
DAEMON_STOPPED = "XmlrpcServerDaemon (Travix) stopped"
PLC_LISTENING = "(II) Socket-server succesfully started."
PLC_STOPPED = "localHostDrivePlcDaemon stopped"

SHELLS = [("dash", ["dash"]), ("busybox sh", ["busybox", "sh"])]


def descendants(pid):
    """Pids of every process below `pid`, by their parent in /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def program_pid(top, name):
    """The pid of the program `name` below the process `top`, or None."""
    for pid in descendants(top):
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == name:
                return pid
        except OSError:
            pass
    return None


class Run:
    """A command with its standard output and error merged into one list of lines."""

    def __init__(self, test, command, **kwargs):
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, **kwargs)
        self.output = Output(self.process.stdout)
        test.addCleanup(self.end)

    @property
    def lines(self):
        return self.output.lines

    def wait_for(self, text, timeout=60.0):
        return self.output.wait_for(text, timeout)

    def wait(self, timeout=60.0):
        status = self.process.wait(timeout)
        self.output.join(timeout)
        return status

    def index(self, text):
        return next(i for i, line in enumerate(self.lines) if text in line)

    def end(self):
        """Kills whatever of it is left, the programs below it first."""
        if self.process.poll() is None:
            for pid in reversed(descendants(self.process.pid)):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            self.process.kill()
        self.process.wait()
        self.output.join(10)
        self.process.stdout.close()


class ServiceScriptTest(unittest.TestCase):
    def setUp(self):
        if not in_private_netns():
            self.skipTest("uses the programs' fixed ports: runs only inside the test network namespace")

    def start(self, shell):
        if shutil.which(shell[0]) is None:
            self.skipTest("%s is not installed" % shell[0])
        service = Run(self, shell + [SERVICE, BIN_DIR])
        self.assertTrue(service.wait_for(DAEMON_STARTED), service.lines)
        # travix-daemon is started only once virtual-plc listens.
        self.assertLess(service.index(PLC_LISTENING), service.index(DAEMON_STARTED))
        return service

    def assert_stopped_in_order(self, service):
        self.assertLess(service.index(DAEMON_STOPPED), service.index(PLC_STOPPED), service.lines)
        self.assertEqual(descendants(service.process.pid), [])

    def test_a_stop_signal_stops_both_in_order_and_exits_0(self):
        for name, shell in SHELLS:
            for signal_number in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(shell=name, signal=signal_number.name):
                    service = self.start(shell)
                    service.process.send_signal(signal_number)
                    self.assertEqual(service.wait(), 0, service.lines)
                    self.assert_stopped_in_order(service)

    def test_a_program_that_ends_by_itself_stops_the_other_and_exits_non_zero(self):
        for name, shell in SHELLS:
            for ended, other_stopped in (("travix-daemon", PLC_STOPPED),
                                         ("virtual-plc", DAEMON_STOPPED)):
                with self.subTest(shell=name, ended=ended):
                    service = self.start(shell)
                    os.kill(program_pid(service.process.pid, ended), signal.SIGKILL)
                    self.assertNotEqual(service.wait(), 0, service.lines)
                    self.assertTrue(service.wait_for(other_stopped, 0), service.lines)
                    self.assertEqual(descendants(service.process.pid), [])

    def test_a_virtual_plc_that_cannot_listen_fails_the_start(self):
        # The port is taken by a socket that does not listen: virtual-plc
        # cannot bind it and ends, and the script must not take the port for
        # a listening virtual-plc.
        blocker = socket.socket()
        self.addCleanup(blocker.close)
        blocker.bind(("127.0.0.1", 44331))
        for name, shell in SHELLS:
            with self.subTest(shell=name):
                if shutil.which(shell[0]) is None:
                    self.skipTest("%s is not installed" % shell[0])
                service = Run(self, shell + [SERVICE, BIN_DIR])
                self.assertEqual(service.wait(), 1, service.lines)
                self.assertTrue(any("Error binding socket" in line for line in service.lines))
                self.assertFalse(any(DAEMON_STARTED in line for line in service.lines), service.lines)


class BackgroundRunTest(unittest.TestCase):
    def test_run_started_in_the_background_of_a_script_stops_on_sigterm(self):
        if not in_private_netns():
            self.skipTest("uses the programs' fixed ports: runs only inside the test network namespace")
        # A non-interactive shell starts its background jobs with SIGINT
        # ignored, and so are the programs run.sh starts then.
        script = 'bash "$1" --hardware --no-setup --bin "$2" & echo "run.sh $!"; wait'
        outer = Run(self, ["bash", "-c", script, "bash", RUN, BIN_DIR])
        self.assertTrue(outer.wait_for(DAEMON_STARTED), outer.lines)
        run_pid = int(next(line.split()[1] for line in outer.lines if line.startswith("run.sh ")))
        for program in ("travix-daemon", "virtual-plc"):
            with open("/proc/%d/status" % program_pid(run_pid, program)) as f:
                ignored = int(next(l for l in f if l.startswith("SigIgn:")).split()[1], 16)
            self.assertTrue(ignored & (1 << (signal.SIGINT - 1)), program)
        os.kill(run_pid, signal.SIGTERM)
        self.assertEqual(outer.wait(), 0, outer.lines)
        self.assertLess(outer.index(DAEMON_STOPPED), outer.index(PLC_STOPPED), outer.lines)
        self.assertTrue(wait_until(lambda: descendants(outer.process.pid) == []))


if __name__ == "__main__":
    unittest.main()
