"""The build's programs as processes: where they are, their output read line
by line on a thread of its own, waiting for a condition, and ending them."""
import os
import subprocess
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BIN_DIR = os.environ.get("TRAVIX_BIN_DIR", os.path.join(ROOT, "build", "bin"))
SCRIPTS_DIR = os.path.join(ROOT, "scripts")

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


def processes_in_this_netns():
    """Command lines of the processes that share this process's network
    namespace (the test's own, made by scripts/in-netns.sh), this one and its
    parents apart."""
    own = os.readlink("/proc/self/ns/net")
    mine = {os.getpid(), os.getppid()}
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in mine:
            try:
                if os.readlink("/proc/%s/ns/net" % entry) == own:
                    with open("/proc/%s/cmdline" % entry, "rb") as f:
                        found.append(f.read().replace(b"\0", b" ").decode(errors="replace"))
            except OSError:
                pass
    return found


def wait_until(predicate, timeout=20.0, step=0.05):
    """For state that no stream announces: looks at predicate() every `step`
    seconds until it is true (True) or the time-out has passed (False)."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


class Output:
    """The lines of one output stream of a process, read on a thread of its
    own until the stream ends. `on_line(line)`, called for each line as it
    comes with the lock held, may take it (return True) instead of keeping it
    in `lines`. Waiting looks again whenever a line comes, and every 0.1 s for
    conditions on outside state. Bytes are decoded as `encoding`; with
    `keep`, only the last `keep` lines are kept."""

    def __init__(self, stream, on_line=None, encoding="utf-8", keep=None):
        self._lines = []
        self.ended = False
        self.changed = threading.Condition()
        self._on_line = on_line
        self._encoding = encoding
        self._keep = keep
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode(self._encoding, "replace").rstrip("\n")
            with self.changed:
                if not (self._on_line and self._on_line(line)):
                    self._lines.append(line)
                    if self._keep is not None and len(self._lines) > 2 * self._keep:
                        del self._lines[:-self._keep]
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    @property
    def lines(self):
        with self.changed:
            return list(self._lines)

    def has(self, text):
        with self.changed:
            return any(text in line for line in self._lines)

    def first(self, prefix):
        """The first line starting with `prefix`, or None."""
        with self.changed:
            return next((line for line in self._lines if line.startswith(prefix)), None)

    def wait(self, predicate, timeout=20.0):
        """Waits until predicate() is true (True) or the time-out has passed
        (False); predicate() runs with the lock held."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(min(left, 0.1))
            return True

    def wait_for(self, text, timeout=20.0):
        """Waits for a line that holds `text`."""
        return self.wait(lambda: any(text in line for line in self._lines), timeout)

    def join(self, timeout=20.0):
        self._thread.join(timeout)


def end_program(process, readers=(), timeout=10):
    """Ends a program that takes commands on its standard input: "quit" (end
    of input ends it too), killed if it has not ended within `timeout`
    seconds; reaps it, joins the readers of its output (Output), closes its
    pipes."""
    if process.poll() is None:
        try:
            process.stdin.write(b"quit\n")
            process.stdin.close()
        except (OSError, ValueError):
            pass  # it has already gone
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    _close(process, readers, timeout)


def stop_process(process, readers=(), timeout=20):
    """Kills the process if it still runs, reaps it, joins the readers of its
    output and closes its pipes."""
    if process.poll() is None:
        process.kill()
    process.wait(timeout=timeout)
    _close(process, readers, timeout)


def _close(process, readers, timeout):
    for reader in readers:
        reader.join(timeout)
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream:
            try:
                stream.close()
            except OSError:
                pass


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
