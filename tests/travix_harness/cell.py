"""travix-cellsim: the client of its control socket (its --control PATH; one
command line in, one answer line out, "ok ..." or "error ..."), used by the
demo, the tests and the benchmarks, and the simulator as a process."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from travix_harness.process import Output, program


class CellControl:
    def __init__(self, path, timeout=20.0, reply_timeout=None):
        """Connects to `path`, trying again until travix-cellsim listens there;
        ConnectionError when it does not within `timeout` seconds. An answer
        not read within `reply_timeout` seconds raises socket.timeout (None:
        waits for it)."""
        deadline = time.monotonic() + timeout
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
                break
            except OSError:
                sock.close()
                if time.monotonic() >= deadline:
                    raise ConnectionError("travix-cellsim does not answer on " + path)
                time.sleep(0.05)
        sock.settimeout(reply_timeout)
        self.sock = sock
        self.replies = sock.makefile("r")

    def __call__(self, line):
        """The answer to one command, without its line feed."""
        self.sock.sendall((line + "\n").encode())
        return self.replies.readline().rstrip("\n")

    def close(self):
        self.replies.close()
        self.sock.close()


class CellSim:
    """travix-cellsim with its control socket (and, with `trace`, its trace
    file) in a work folder of its own (`workdir`, or a temporary one removed
    on stop), its first line "ready port N" read; `output` keeps its log
    lines. Calling it sends one command on the socket. It can be hung,
    resumed, killed and restarted (the soak's faults)."""

    def __init__(self, *args, workdir=None, trace=True, output=True, reply_timeout=30):
        self._own_workdir = workdir is None
        self.dir = tempfile.mkdtemp(prefix="travix-cellsim-") if workdir is None else workdir
        self.control = os.path.join(self.dir, "control")
        self.trace = os.path.join(self.dir, "trace") if trace else None
        self.args = list(args)
        self._keep_output = output
        self._reply_timeout = reply_timeout
        self.process = self.client = self.output = self.start_line = None
        self.restarts = 0
        self.start()

    def _take(self, line):
        # The first line is the start line; the rest is kept only if asked for.
        if self.start_line is None:
            self.start_line = line
            return False
        return not self._keep_output

    def start(self):
        if os.path.exists(self.control):
            os.unlink(self.control)
        command = [program("travix-cellsim"), "--control", self.control, *self.args]
        if self.trace:
            command += ["--trace", self.trace]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.start_line = None
        self.output = Output(self.process.stdout, self._take)
        self.output.wait(lambda: self.start_line is not None or self.output.ended, 30)
        if not (self.start_line or "").startswith("ready port "):
            self.stop()
            raise RuntimeError("travix-cellsim did not start: %r" % self.start_line)
        self.client = CellControl(self.control, reply_timeout=self._reply_timeout)

    @property
    def lines(self):
        return self.output.lines

    def wait_for_line(self, text, timeout=30):
        return self.output.wait_for(text, timeout)

    def __call__(self, line):
        return self.client(line)

    def axis_state(self, name):
        answer = self(f"axis {name} state")
        assert answer.startswith("ok "), answer
        return {k: v for k, v in (f.split("=") for f in answer[3:].split())}

    def hang(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def kill(self):
        self.client.close()
        self.process.send_signal(signal.SIGCONT)
        self.process.kill()
        self.process.wait(20)
        self.output.join()

    def restart(self):
        self.restarts += 1
        self.start()

    def stop(self):
        """Ends it (SIGTERM, killed if it does not end), reaps it, closes the
        client and removes its own work folder."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.client is not None:
            self.client.close()
        self.output.join()
        self.process.stdout.close()
        if self._own_workdir:
            shutil.rmtree(self.dir, ignore_errors=True)
