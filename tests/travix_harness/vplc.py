"""The build's virtual-plc as a process, started one way for every test and
benchmark: on its own, or with /dev/ttyUSB0 bound to a pty in a mount
namespace of its own (scripts/private-dev.sh, as scripts/run.sh starts it on
the simulated cell): /dev there is a private, empty tmpfs holding only
ttyUSB0."""
import os
import shutil
import signal
import subprocess
import tempfile

from travix_harness.process import SCRIPTS_DIR, Output, program, stop_process

PORT = 44331
PRIVATE_DEV = os.path.join(SCRIPTS_DIR, "private-dev.sh")
START_LINE = "(II) Socket-server succesfully started."
STOP_LINE = "localHostDrivePlcDaemon stopped"


def private_dev_command(workdir, pty_number, program_path):
    return ["unshare", "--mount", "bash", PRIVATE_DEV, workdir, pty_number, program_path]


def private_dev_available(workdir, pty_number):
    result = subprocess.run(private_dev_command(workdir, pty_number, "/bin/true"), capture_output=True)
    return result.returncode == 0


class VirtualPlc:
    """virtual-plc, its standard output and error read line by line (`out`,
    `err`, see Output). With `pty_number`, /dev/ttyUSB0 is that pty; `workdir`
    holds the mount points (a temporary folder, removed on stop, if none).
    SIGINT ends it unless `ignore_sigint`; `closed_fds` are closed in the
    child before it runs; `keep`: how many of the last lines of each stream
    are kept (None: all)."""

    def __init__(self, pty_number=None, workdir=None, ignore_sigint=False, closed_fds=(), keep=None):
        self._own_workdir = pty_number is not None and workdir is None
        self.workdir = tempfile.mkdtemp(prefix="travix-vplc-") if self._own_workdir else workdir
        command = [program("virtual-plc")]
        if pty_number is not None:
            command = private_dev_command(self.workdir, pty_number, command[0])

        def preexec():
            signal.signal(signal.SIGINT, signal.SIG_IGN if ignore_sigint else signal.SIG_DFL)
            for fd in closed_fds:
                os.close(fd)

        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, preexec_fn=preexec)
        self.pid = self.process.pid
        self.out = Output(self.process.stdout, keep=keep)
        self.err = Output(self.process.stderr, keep=keep)

    @classmethod
    def for_test(cls, test, pty_number=None, **options):
        """For a unittest.TestCase: stopped and cleaned up after the test; with
        a pty, skips the test where no private mount namespace can be made."""
        if pty_number is not None:
            probe = tempfile.mkdtemp(prefix="travix-vplc-")
            available = private_dev_available(probe, pty_number)
            shutil.rmtree(probe, True)
            if not available:
                test.skipTest("no private mount namespace available for /dev/ttyUSB0")
        plc = cls(pty_number, **options)
        test.addCleanup(plc.stop)
        return plc

    def poll(self):
        return self.process.poll()

    def wait_started(self, timeout=20.0):
        """True once it listens for clients."""
        return self.out.wait_for(START_LINE, timeout)

    def interrupt(self, signal_number=signal.SIGINT, timeout=20):
        """Sends the signal; the exit status once it has ended and its output is read."""
        self.process.send_signal(signal_number)
        code = self.process.wait(timeout=timeout)
        self.out.join()
        self.err.join()
        return code

    def shut_down(self, timeout=20):
        """Stops it in order (SIGINT), then as stop() does. Its exit status;
        None if it did not end in time and was killed."""
        status = None
        try:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGINT)
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        finally:
            self.stop()
        return status

    def stop(self):
        """Kills it if it still runs, reaps it, removes its own work folder."""
        stop_process(self.process, [self.out, self.err])
        if self._own_workdir:
            shutil.rmtree(self.workdir, True)
