"""The soak's judgement and report: every failed call must fall in the
window of an injected fault (its duration plus the time the system is allowed
to recover); a move that is not refused with -80 while the controller has been
silent longer than the daemon's stall limit (plus one answer time-out, for
which a GUI request may hold the PLC link) is a motion-gate violation; a robot
stop during the busy-line fault must reach the CMMT and the V90 within its
goal; nothing may crash or grow."""
import collections

from soak_faults import ANSWER_TIMEOUT, FAULTS, STALL_LIMIT, STOP_GOALS, stop_violations

# Scheduling slack of a loaded machine on top of a limit.
SLACK = 0.5


def explain(faults, call):
    for fault in faults:
        start, end = fault.window()
        if call.end >= start and call.start <= end:
            return fault.kind
    return None

def gate_violations(faults, calls):
    """Moves not refused while the controller had been silent (hung or
    gone) for longer than the gate allows and was not back: the stall
    limit, plus one answer time-out for which a GUI request may hold the
    PLC link away from the robot state thread, plus slack."""
    found = []
    for call in calls:
        if call.kind != "move" or call.result == -80 or call.result is None:
            continue
        for fault in faults:
            if FAULTS[fault.kind].silences_controller:
                back = fault.end if fault.end is not None else float("inf")
                if fault.silent_from + STALL_LIMIT + ANSWER_TIMEOUT + SLACK < call.start < back:
                    found.append((call, fault))
    return found

def report(soak, crashed):
    calls = soak.gui.calls if hasattr(soak, "gui") else []
    failures = [c for c in calls if c.failure]
    by_fault = collections.Counter()
    unexplained = []
    for call in failures:
        kind = explain(soak.faults, call)
        if kind is None:
            unexplained.append(call)
        else:
            by_fault[(kind, call.name, call.failure)] += 1
    violations = gate_violations(soak.faults, calls) if calls else []
    lines = ["", "=== travix soak report ===",
             "duration: %.1f min of faults (seed %d)" % ((soak.ended - soak.started) / 60.0
                                                        if hasattr(soak, "ended") else 0, soak.seed)]
    kinds = collections.Counter(f.kind for f in soak.faults)
    lines.append("faults injected: %d (%s)" % (len(soak.faults), ", ".join(
        "%s %d" % (k, kinds[k]) for k in FAULTS)))
    lines.append("fault timeline (s after the first fault-free call): " + "; ".join(
        "%.0f %s" % (f.start - soak.started, f.kind) for f in soak.faults))
    lines.append("calls made: %d (%d queries, %d moves, %d recovery calls); failed: %d" % (
        len(calls), sum(c.kind == "query" for c in calls), sum(c.kind == "move" for c in calls),
        sum(c.kind == "recovery" for c in calls), len(failures)))
    lines.append("failures by the fault window they fall in:")
    per_kind = collections.Counter()
    for (kind, _, _), n in by_fault.items():
        per_kind[kind] += n
    for kind in FAULTS:
        if per_kind[kind]:
            reasons = collections.Counter()
            for (k, name, failure), n in by_fault.items():
                if k == kind:
                    reasons[failure if len(failure) < 40 else failure[:40] + "..."] += n
            lines.append("  %-13s %5d  %s" % (kind, per_kind[kind], ", ".join(
                "%s x%d" % (r, n) for r, n in reasons.most_common(6))))
    lines.append("unexplained failures: %d" % len(unexplained))
    for call in unexplained[:20]:
        lines.append("  at %.1f s: %s -> %s (%.2f s)" % (call.start - soak.t0, call.name, call.failure,
                                                         call.end - call.start))
    refused = sum(1 for c in calls if c.kind == "move" and c.result == -80)
    lines.append("moves refused with -80: %d; motion gate open while the robot state was unknown: %d"
                 % (refused, len(violations)))
    for call, fault in violations[:10]:
        lines.append("  %s -> %r sent %.2f s after the controller fell silent (%s)" % (
            call.name, call.result, call.start - fault.silent_from, fault.kind))
    stops = [stop for fault in soak.faults for stop in fault.stops]
    late = stop_violations(soak.faults)
    for index, name in enumerate(("cmmt", "v90")):
        times = sorted(stop[index] for stop in stops if stop[index] is not None)
        if times:
            lines.append("robot stops while the line was busy, cell command -> %s stop telegram: p50 %.2f ms, "
                         "p99 %.2f ms, max %.2f ms (n=%d); goal %.0f ms" % (
                             name, times[len(times) // 2], times[min(len(times) - 1, int(0.99 * len(times)))],
                             times[-1], len(times), STOP_GOALS[name]))
    lines.append("stops over their goal or missing: %d%s" % (len(late), (" (" + ", ".join(
        "%s %s" % (name, "missing" if ms is None else "%.1f ms" % ms) for name, ms in late[:10]) + ")")
        if late else ""))
    lines.append("crashes: %d%s" % (len(crashed), (" (" + ", ".join(crashed) + ")") if crashed else ""))
    lines.append("controller restarts: %d; relay: %d answers delayed, %d garbled" % (
        soak.cell.restarts if soak.cell else 0, soak.relay.delayed if soak.relay else 0,
        soak.relay.garbled if soak.relay else 0))
    flat = True
    for name in ("travix-daemon", "virtual-plc"):
        start = soak.samples.get("start", {}).get(name)
        end = soak.samples.get("end", {}).get(name)
        if start and end:
            grew = end[0] - start[0]
            ok = end[1] <= start[1] and grew <= max(1024, start[0] // 20)
            flat = flat and ok
            lines.append("%-14s RSS %d -> %d KiB, descriptors %d -> %d: %s" % (
                name, start[0], end[0], start[1], end[1], "flat" if ok else "GROWING"))
        else:
            flat = False
            lines.append("%-14s no end sample" % name)
    passed = not unexplained and not violations and not crashed and flat and not late
    lines.append("verdict: %s" % ("PASS" if passed else "FAIL"))
    print("\n".join(lines), flush=True)
    return passed
