"""The CMMT model program (cmmt-model) driven from Python: starts it on an
address of 127.0.0.0/8 (port 502), records its telegram lines and sends it
commands (see tests/tools/cmmt_model.cpp)."""
from travix_harness.peer import Peer


class Telegram:
    def __init__(self, fields):
        self.at = int(fields[0]) / 1e6  # monotonic seconds, comparable with time.monotonic()
        self.function, self.address, self.count = (int(f) for f in fields[1:4])
        self.values = [int(v) for v in fields[4:]]

    def __repr__(self):
        return "T(%d %d %d %r)" % (self.function, self.address, self.count, self.values)


class CmmtModelProcess:
    def __init__(self, address, port=502):
        self.telegrams = []
        self.peer = Peer("cmmt-model", address, str(port), on_event=self._event)

    def _event(self, line):
        words = line.split()
        if words[:1] == ["T"]:
            self.telegrams.append(Telegram(words[1:]))

    def wait(self, predicate, timeout=20.0):
        return self.peer.wait(predicate, timeout)

    def command(self, text):
        self.peer.ask(text)

    def recorded(self):
        with self.peer.output.changed:
            return list(self.telegrams)

    def writes(self, address):
        """Values written at `address`, in order, with their times."""
        return [(t.at, t.values) for t in self.recorded() if t.function != 3 and t.address == address]

    def close(self):
        self.peer.close()
