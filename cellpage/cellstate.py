"""The cell's state as travix-cellsim answers it, and the events the page
lists, found by comparing one sample of the cell with the next: the robot's
changes (power, program, safety, speed slider), drive faults, links lost and
back, and for each robot stop how each axis braked."""

# The cell is read this often (seconds); braking times are as fine as this.
SAMPLE_PERIOD = 0.02
# An axis slower than this (units/s) stands.
STANDSTILL = 1e-6
# A stop's braking times are given up after this long (seconds).
STOP_WATCH_SECONDS = 30.0
# Speed slider changes closer together than this (seconds) make one event.
SPEED_EVENT_MERGE_SECONDS = 1.0

# The robot's status bits as the cell streams them over RTDE.
SAFETY_REDUCED = 1 << 1
SAFETY_SAFEGUARD_STOP = 1 << 4
SAFETY_ROBOT_EMERGENCY_STOP = 1 << 6
SAFETY_EMERGENCY_STOP = 1 << 7
RUNTIME = {1: "stopped", 2: "playing", 4: "paused"}


def fields(answer):
    """The NAME=VALUE fields of an "ok ..." answer; None for anything else."""
    words = answer.split()
    if not words or words[0] != "ok":
        return None
    try:
        return dict(word.split("=", 1) for word in words[1:])
    except ValueError:
        return None


def safety_text(bits):
    if bits & (SAFETY_EMERGENCY_STOP | SAFETY_ROBOT_EMERGENCY_STOP):
        return "emergency stop"
    if bits & SAFETY_SAFEGUARD_STOP:
        return "safeguard stop"
    if bits & SAFETY_REDUCED:
        return "reduced"
    return "normal"


def parse_robot_state(answer):
    """The answer to "robot state" as the page shows it; None when it is not one."""
    f = fields(answer)
    try:
        bits = int(f["safety"], 16)
        return {"power": f["power"] == "on", "program": RUNTIME.get(int(f["runtime"]), "unknown"),
                "safety": safety_text(bits), "reduced": bool(bits & SAFETY_REDUCED),
                "speed": float(f["speed"])}
    except (TypeError, KeyError, ValueError):
        return None


def parse_axis_state(answer):
    """The answer to "axis NAME state"; None when it is not one."""
    f = fields(answer)
    try:
        state = {k: float(f[k]) for k in ("position", "velocity", "target")}
        state.update({k: f[k] == "1" for k in ("powered", "in_target", "stationary", "homed", "homing", "fault")})
        state["fault_code"] = int(f["fault_code"])
        state["link"] = f["link"] == "up"
        return state
    except (TypeError, KeyError, ValueError):
        return None


class StopWatch:
    """How each axis brakes after one robot stop at time t0: when its speed
    first falls (braking began), when it stands, and how far it went."""

    def __init__(self, t0, axes):
        self.t0 = t0
        self.axes = {}
        for name, state in axes.items():
            moving = abs(state["velocity"]) > STANDSTILL
            self.axes[name] = {"axis": name, "speed": round(state["velocity"], 6),
                               "state": "moving" if moving else "standing",
                               "braking_ms": None, "stood_ms": None, "distance": None,
                               "_p0": state["position"], "_last": abs(state["velocity"])}

    def done(self):
        return all(a["state"] not in ("moving", "braking") for a in self.axes.values())

    def feed(self, t, axes):
        """True when something changed."""
        changed = False
        ms = round((t - self.t0) * 1000.0, 1)
        for name, a in self.axes.items():
            state = axes.get(name)
            if state is None or a["state"] not in ("moving", "braking"):
                continue
            speed = abs(state["velocity"])
            if a["braking_ms"] is None and (speed < a["_last"] or speed <= STANDSTILL):
                a["braking_ms"], a["state"], changed = ms, "braking", True
            a["_last"] = speed
            if speed <= STANDSTILL:
                a["stood_ms"], a["state"], changed = ms, "stood", True
                a["distance"] = round(abs(state["position"] - a["_p0"]), 6)
            elif t - self.t0 > STOP_WATCH_SECONDS:
                a["state"], changed = "still moving", True
        return changed

    def public(self):
        return [{k: v for k, v in a.items() if not k.startswith("_")} for a in self.axes.values()]


class CellEvents:
    """Turns the stream of samples into events. feed() answers the events that
    are new or changed (same "id": the page replaces the one it has)."""

    def __init__(self, axis_names):
        self.axis_names = list(axis_names)
        self.previous = None
        self.next_id = 1
        self.watches = {}  # event id -> StopWatch of a stop still being followed
        self.stops = {}
        self.last_speed_event = None

    def _event(self, t, kind, text, **extra):
        event = {"id": self.next_id, "t": t, "kind": kind, "text": text, **extra}
        self.next_id += 1
        return event

    def feed(self, sample):
        t, robot, axes = sample["t"], sample["robot"], sample["axes"]
        out = []
        for event_id, watch in list(self.watches.items()):
            if watch.feed(t, axes):
                event = self.stops[event_id]
                event["axes"] = watch.public()
                event["done"] = watch.done()
                out.append(dict(event))
            if watch.done():
                del self.watches[event_id]
                del self.stops[event_id]
        previous, self.previous = self.previous, sample
        if previous is None:
            return out
        before = previous["robot"]
        out += self._robot_events(t, before, robot, axes)
        for name in self.axis_names:
            was, now = previous["axes"].get(name), axes.get(name)
            if was is None or now is None:
                continue
            if now["fault"] and not was["fault"]:
                out.append(self._event(t, "fault", "%s: drive fault %d" % (name, now["fault_code"]), axis=name))
            elif was["fault"] and not now["fault"]:
                out.append(self._event(t, "fault", "%s: fault cleared" % name, axis=name))
            if was["link"] != now["link"]:
                out.append(self._event(t, "link", "%s: link %s" % (name, "back" if now["link"] else "lost"),
                                       axis=name))
        return out

    def _robot_events(self, t, before, robot, axes):
        out = []
        if before["power"] != robot["power"]:
            out.append(self._event(t, "robot", "robot power " + ("on" if robot["power"] else "off")))
        if before["program"] != robot["program"]:
            out.append(self._event(t, "robot", "program " + robot["program"]))
        was, now = before["safety"], robot["safety"]
        if was != now:
            stops = ("safeguard stop", "emergency stop")
            if now in stops:
                watch = StopWatch(t, axes)
                event = self._event(t, "stop", now, axes=watch.public(), done=watch.done())
                if not watch.done():
                    self.watches[event["id"]] = watch
                    self.stops[event["id"]] = event
                out.append(dict(event))
            elif was in stops:
                out.append(self._event(t, "robot", "release" + (" (reduced mode)" if now == "reduced" else "")))
            else:
                out.append(self._event(t, "robot", "reduced mode " + ("on" if now == "reduced" else "off")))
        if before["speed"] != robot["speed"]:
            merge = self.last_speed_event
            if merge is not None and t - merge["t_last"] <= SPEED_EVENT_MERGE_SECONDS:
                merge["t_last"] = t
                merge["text"] = "speed slider %.0f %% to %.0f %%" % (merge["from"] * 100, robot["speed"] * 100)
                out.append({k: v for k, v in merge.items() if k not in ("from", "t_last")})
            else:
                event = self._event(t, "robot", "speed slider %.0f %% to %.0f %%"
                                    % (before["speed"] * 100, robot["speed"] * 100))
                self.last_speed_event = dict(event, **{"from": before["speed"], "t_last": t})
                out.append(event)
        return out
