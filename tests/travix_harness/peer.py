"""The peer programs (fake-plc, fake-rtde, cmmt-model, travix-sim-line and
travix-cellsim) all speak one control language on their standard input and
output (tests/support/common/ToolIo.h):

    ready port 40123        the first line, once the program serves
    COMMAND ARGS...         one a line on standard input, answered by
    ok | ok VALUE... | error WHY
    any other line          an event, printed before the answer of any
                            command read after it happened

"quit" or the end of input ends a peer."""
import subprocess
import threading

from travix_harness.process import Output, end_program, program


class PeerError(RuntimeError):
    """A peer answered "error", ended, or did not start."""


def is_answer(line):
    return line == "ok" or line.startswith("ok ") or line.startswith("error")


class Peer:
    """A peer program, started and its start line read. `served` is what it
    names after "ready" ("port 40123" gives "40123"). `on_event(line)` gets
    every event line as it comes, with the output's lock held; without it,
    events are kept in `output.lines`."""

    def __init__(self, name, *args, on_event=None, stderr=None, start_timeout=20.0):
        self.name = name
        self._answers = []
        self._ready = None
        self._on_event = on_event
        self._asking = threading.Lock()
        self.process = subprocess.Popen([program(name), *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=stderr)
        self.output = Output(self.process.stdout, self._take, encoding="latin-1")
        self.output.wait(lambda: self._ready is not None or self.output.ended, start_timeout)
        words = (self._ready or "").split()
        if words[:1] != ["ready"]:
            self.close()
            raise PeerError("%s did not start: %r" % (name, self._ready))
        self.served = words[2] if len(words) > 2 else None

    def _take(self, line):
        if self._ready is None:
            self._ready = line
            return True
        if is_answer(line):
            self._answers.append(line)
            return True
        return bool(self._on_event and self._on_event(line) is not False)

    def ask(self, command, timeout=20.0):
        """The answer to one command: what follows "ok" (empty for a plain
        "ok"); PeerError for "error" or no answer."""
        with self._asking:
            with self.output.changed:
                asked = len(self._answers)
            try:
                self.process.stdin.write(command.encode("latin-1") + b"\n")
                self.process.stdin.flush()
            except (OSError, ValueError):
                raise PeerError("%s has ended" % self.name)
            if not self.output.wait(lambda: len(self._answers) > asked or self.output.ended, timeout):
                raise PeerError("%s did not answer %r" % (self.name, command))
            with self.output.changed:
                if len(self._answers) <= asked:
                    raise PeerError("%s ended before it answered %r" % (self.name, command))
                answer = self._answers[asked]
        if answer.startswith("error"):
            raise PeerError("%s refused %r: %s" % (self.name, command, answer))
        return answer[3:]

    def wait(self, predicate, timeout=20.0):
        """Waits for a condition on the events (see Output.wait)."""
        return self.output.wait(predicate, timeout)

    def close(self):
        """Ends the program ("quit", killed if it does not end) and reaps it."""
        end_program(self.process, [self.output])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
