"""The build's travix-daemon as a process."""
import os
import signal
import subprocess
import xmlrpc.client

from travix_harness.process import Output, program, stop_process


class Daemon:
    """travix-daemon, listening on 127.0.0.1:PORT.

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
        self.out = self.err = None

    def start(self, ignore_sigint=False, wait_started=True, timeout=20.0):
        def preexec():
            if ignore_sigint:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
        self.process = subprocess.Popen(
            [self.path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, preexec_fn=preexec)
        self.out = Output(self.process.stdout)
        self.err = Output(self.process.stderr)
        if wait_started and not self.out.wait_for(self.START_LINE, timeout):
            raise AssertionError("travix-daemon did not start: %r %r"
                                 % (self.stdout_lines(), self.stderr_lines()))
        return self

    def stdout_lines(self):
        return self.out.lines

    def stderr_lines(self):
        return self.err.lines

    def wait_for_output(self, text, stream="stdout", timeout=20.0):
        return (self.out if stream == "stdout" else self.err).wait_for(text, timeout)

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
        for output in (self.out, self.err):
            output.join(timeout)
        return status

    def stop(self):
        if self.process is not None:
            stop_process(self.process, [self.out, self.err])
