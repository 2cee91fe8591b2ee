"""The simulated serial line program (travix-sim-line, tests/tools/sim_line.cpp)
driven from Python."""
import os

from travix_harness.peer import Peer


class SimLine:
    """Modbus RTU slaves on a pty, e.g. SimLine("v90:3", "regs:7"). Registers
    of a V90 are 40001-based numbers."""

    def __init__(self, *slaves):
        self._telegrams = []
        self.peer = Peer("travix-sim-line", *slaves, on_event=self._event)
        self.pty_number = os.path.basename(self.peer.served)

    def _event(self, line):
        fields = line.split()
        if fields[:1] == ["t"]:
            values = tuple(int(v) for v in fields[8].split(",")) if len(fields) > 8 else ()
            self._telegrams.append(tuple(int(f) for f in fields[1:8]) + (values,))

    def set(self, slave, register, value):
        return self.peer.ask("set %d %d %d" % (slave, register, value))

    def set32(self, slave, register, value):
        return self.peer.ask("set32 %d %d %d" % (slave, register, value))

    def get(self, slave, register):
        return int(self.peer.ask("get %d %d" % (slave, register)))

    def channel(self, slave, ready):
        """A V90's parameter channel answers again, or stays busy for ever."""
        return self.peer.ask("channel %d %s" % (slave, "ready" if ready else "never"))

    def cable(self, plugged):
        """Puts the cable between virtual-plc and the slaves back in, or pulls it."""
        return self.peer.ask("cable in" if plugged else "cable out")

    def telegrams(self):
        """Telegrams since the last call: tuples (slave, function, register,
        count, at_us, answered_us, refused, values)."""
        self.peer.ask("log")
        with self.peer.output.changed:
            out, self._telegrams = self._telegrams, []
        return out

    def close(self):
        self.peer.close()
