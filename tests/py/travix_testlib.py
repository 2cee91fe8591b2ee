"""Shared helpers of the Python tests: program paths, the namespace guard and
the real travix-daemon as a process."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client

BIN_DIR = os.environ.get(
    "TRAVIX_BIN_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "bin"))

SCRIPTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
sys.path.insert(0, SCRIPTS_DIR)
from cell_control import CellControl  # noqa: E402,F401  (travix-cellsim's control socket)

# Interfaces of the namespaces made by scripts/in-netns.sh.
TEST_INTERFACES = {"lo", "tvx0", "tvx1"}


def program(name):
    return os.path.join(BIN_DIR, name)


def interfaces():
    """Names of the network interfaces of this process's namespace."""
    with open("/proc/self/net/dev") as f:
        return {line.split(":")[0].strip() for line in f.readlines()[2:]}


def in_private_netns():
    """True when running in a namespace made by scripts/in-netns.sh: it holds
    nothing but loopback and the test veth pair, so nothing sent leaves it."""
    try:
        names = interfaces()
    except OSError:
        return False
    return "tvx0" in names and names <= TEST_INTERFACES


# Runs a program with /dev/ttyUSB0 bound to a pty in a mount namespace of its
# own (scripts/private-dev.sh, as scripts/run.sh starts virtual-plc on the
# simulated cell): /dev there is a private, empty tmpfs holding only ttyUSB0.
PRIVATE_DEV = os.path.join(SCRIPTS_DIR, "private-dev.sh")


def private_dev_command(workdir, pty_number, program_path):
    return ["unshare", "--mount", "bash", PRIVATE_DEV, workdir, pty_number, program_path]


def private_dev_available(workdir, pty_number):
    result = subprocess.run(private_dev_command(workdir, pty_number, "/bin/true"), capture_output=True)
    return result.returncode == 0


def start_test_program(name, *args, announces, text=True):
    """Starts one of the test programs that take commands on standard input
    and name what they serve in their first line, "ANNOUNCES VALUE" (as
    "port 40123"). Returns the process and VALUE; a program that does not
    start so is ended, and RuntimeError raised."""
    process = subprocess.Popen([program(name), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=text, bufsize=1 if text else -1)
    first = process.stdout.readline()
    words = (first if text else first.decode(errors="replace")).split()
    if len(words) != 2 or words[0] != announces:
        end_program(process)
        raise RuntimeError("%s did not start: %r" % (name, first))
    return process, words[1]


class SimLine:
    """The simulated serial line program (travix-sim-line): Modbus RTU slaves
    on a pty, e.g. SimLine("v90:3", "regs:7"). Registers of a V90 are
    40001-based numbers."""

    def __init__(self, *slaves):
        self.process, pty = start_test_program("travix-sim-line", *slaves, announces="pty")
        self.pty_number = os.path.basename(pty)

    def _ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def set(self, slave, register, value):
        return self._ask("set %d %d %d" % (slave, register, value))

    def set32(self, slave, register, value):
        return self._ask("set32 %d %d %d" % (slave, register, value))

    def get(self, slave, register):
        return int(self._ask("get %d %d" % (slave, register)))

    def channel(self, slave, ready):
        """A V90's parameter channel answers again, or stays busy for ever."""
        return self._ask("channel %d %s" % (slave, "ready" if ready else "never"))

    def cable(self, plugged):
        """Puts the cable between virtual-plc and the slaves back in, or pulls it."""
        return self._ask("cable in" if plugged else "cable out")

    def telegrams(self):
        """Telegrams since the last call: tuples (slave, function, register,
        count, at_us, answered_us, refused, values)."""
        self.process.stdin.write("log\n")
        self.process.stdin.flush()
        out = []
        for line in iter(self.process.stdout.readline, ""):
            fields = line.split()
            if not fields or fields[0] == "end":
                break
            values = tuple(int(v) for v in fields[8].split(",")) if len(fields) > 8 else ()
            out.append(tuple(int(f) for f in fields[1:8]) + (values,))
        return out

    def close(self):
        end_program(self.process)


def start_private_dev_plc(workdir, pty_number):
    """virtual-plc with /dev/ttyUSB0 bound to the pty; stop it with stop_process."""
    return subprocess.Popen(private_dev_command(workdir, pty_number, program("virtual-plc")),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def end_program(process, readers=(), timeout=10):
    """Ends a test program that takes commands on its standard input: "quit"
    (end of input ends it too), killed if it has not ended within `timeout`
    seconds; reaps it, joins the threads that read its output, closes its pipes."""
    if process.poll() is None:
        try:
            process.stdin.write("quit\n" if process.text_mode else b"quit\n")
            process.stdin.close()
        except (OSError, ValueError):
            pass  # it has already gone
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for reader in readers:
        reader.join(timeout)
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream:
            try:
                stream.close()
            except OSError:
                pass


def stop_process(process):
    """Kills the process if it still runs, reaps it and closes its pipes."""
    if process.poll() is None:
        process.kill()
    process.wait(timeout=20)
    for stream in (process.stdout, process.stderr):
        if stream:
            stream.close()


def private_dev_plc_for(test, pty_number):
    """For a unittest.TestCase: virtual-plc on the pty, stopped and cleaned up
    after the test; skips the test where no private mount namespace can be made."""
    workdir = tempfile.mkdtemp(prefix="travix-e2e-")
    test.addCleanup(shutil.rmtree, workdir, True)
    if not private_dev_available(workdir, pty_number):
        test.skipTest("no private mount namespace available for /dev/ttyUSB0")
    plc = start_private_dev_plc(workdir, pty_number)
    test.addCleanup(stop_process, plc)
    return plc


def cpu_seconds(pid):
    """CPU time all threads of a process have used so far, from the
    scheduler's nanosecond accounting (the clock ticks of /proc/PID/stat are
    too coarse for a program that idles at a fraction of a percent)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that has just ended
    return total / 1e9


def rss_kib(pid):
    """Resident memory of a process in KiB; -1 when it cannot be read."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def wait_until(predicate, timeout=20.0, step=0.05):
    """Polls predicate() until it is true (True) or the time-out has passed (False)."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


class Daemon:
    """The build's travix-daemon as a process, listening on 127.0.0.1:PORT.

        daemon = Daemon().start(ignore_sigint=False)   # waits for the start line
        daemon.proxy()            # a fresh xmlrpc.client.ServerProxy to it
        daemon.stdout_lines(), daemon.stderr_lines()   # output so far
        daemon.wait_for_output(text, stream="stdout", timeout=20.0)
        daemon.interrupt()        # SIGINT (or the signal given)
        daemon.wait(timeout=60.0) # exit status, or None while still running
        daemon.stop()             # SIGKILL if still running, reap, close pipes
    """

    PORT = 44332
    START_LINE = "XmlrpcServerDaemon (Travix) started"

    def __init__(self, path=None):
        self.path = path or program("travix-daemon")
        self.process = None
        self._cond = threading.Condition()
        self._out = {"stdout": [], "stderr": []}
        self._readers = []

    def start(self, ignore_sigint=False, wait_started=True, timeout=20.0):
        def preexec():
            if ignore_sigint:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
        self.process = subprocess.Popen(
            [self.path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, preexec_fn=preexec)
        for name in ("stdout", "stderr"):
            t = threading.Thread(target=self._read, args=(name, getattr(self.process, name)),
                                 daemon=True)
            self._readers.append(t)
            t.start()
        if wait_started and not self.wait_for_output(self.START_LINE, timeout=timeout):
            raise AssertionError("travix-daemon did not start: %r %r"
                                 % (self.stdout_lines(), self.stderr_lines()))
        return self

    def _read(self, name, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self._out[name].append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        stream.close()

    def stdout_lines(self):
        with self._cond:
            return list(self._out["stdout"])

    def stderr_lines(self):
        with self._cond:
            return list(self._out["stderr"])

    def wait_for_output(self, text, stream="stdout", timeout=20.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(text in line for line in self._out[stream]):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.1))
            return True

    def proxy(self):
        return xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % self.PORT)

    def interrupt(self, signal_number=signal.SIGINT):
        os.kill(self.process.pid, signal_number)

    def wait(self, timeout=60.0):
        """The exit status once the process has ended and its output is read."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for t in self._readers:
            t.join(timeout)
        return status

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for t in self._readers:
            t.join(10)
