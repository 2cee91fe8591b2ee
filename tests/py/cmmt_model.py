"""The CMMT model program (cmmt-model) driven from Python: starts it on an
address of 127.0.0.0/8 (port 502), records its telegram lines and sends it
commands (see tests/tools/cmmt_model.cpp)."""
import subprocess
import threading
import time

from travix_testlib import end_program, program


class Telegram:
    def __init__(self, fields):
        self.at = int(fields[0]) / 1e6  # monotonic seconds, comparable with time.monotonic()
        self.function, self.address, self.count = (int(f) for f in fields[1:4])
        self.values = [int(v) for v in fields[4:]]

    def __repr__(self):
        return "T(%d %d %d %r)" % (self.function, self.address, self.count, self.values)


class CmmtModelProcess:
    def __init__(self, address, port=502):
        self.process = subprocess.Popen([program("cmmt-model"), address, str(port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.telegrams = []
        self._acks = 0
        self._ready = False
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self.wait(lambda: self._ready, timeout=20):
            self.close()
            raise AssertionError("cmmt-model did not start on %s" % address)

    def _read(self):
        for raw in iter(self.process.stdout.readline, b""):
            line = raw.decode().split()
            with self._cond:
                if line[:1] == ["T"]:
                    self.telegrams.append(Telegram(line[1:]))
                elif line == ["ready"]:
                    self._ready = True
                elif line == ["ok"]:
                    self._acks += 1
                self._cond.notify_all()

    def wait(self, predicate, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.1))
            return True

    def command(self, text):
        with self._cond:
            acks = self._acks
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()
        if not self.wait(lambda: self._acks > acks):
            raise AssertionError("cmmt-model did not take %r" % text)

    def recorded(self):
        with self._cond:
            return list(self.telegrams)

    def writes(self, address):
        """Values written at `address`, in order, with their times."""
        return [(t.at, t.values) for t in self.recorded() if t.function != 3 and t.address == address]

    def close(self):
        end_program(self.process, [self._reader])
