"""A made-up production line's records, and what its report must say worked out from them
here, independently of lumo-flash.

Three stations over two days: units updated at the first go, units that failed and were
tried again (some at another station), units still failed at the end, failures of every
outcome, an image of each kind, units with no serial, a station that stops for an hour, a
station that runs slowly, and one attempt still running. The same seed gives the same line.
"""
import datetime
import json
import random
import uuid

STATIONS = ["line-1", "line-2", "line-3"]
DAYS = ["2026-12-07", "2026-12-08"]
# name: (bytes, blocks, product)
IMAGES = {"built-in variant": (229376, 3584, "7b16"), "built-in primary": (131072, 2048, "c3d1")}
# Failures as the tool writes them: (outcome, reason, exit)
FAILURES = [("failed", "write-failed", 1), ("failed", "resume-timeout", 1),
            ("failed", "start-failed", 1), ("aborted", "aborted", 1), ("busy", "unit-busy", 2),
            ("refused", "wrong-product", 2), ("cannot-open", "cannot-open", 1),
            ("interrupted", "interrupted", None)]
FAIL_RATE = {"line-1": 0.06, "line-2": 0.1, "line-3": 0.25}
SLOW_MS = {"line-1": 0, "line-2": 5000, "line-3": 1000}  # a busy hub at line-2
STOPPED = ("line-2", "2026-12-08", 12)  # no attempt in that hour


def floor_ms(blocks):
    return blocks * 10 + 300 + 500


def utc(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def generate(units, seed=32, days=DAYS):
    """The attempts of so many units, each a dict as a journal line has it, unit by unit."""
    rng = random.Random(seed)
    for i in range(units):
        station = STATIONS[i % 3]
        day = days[rng.randrange(len(days))]
        while True:
            hour = 6 + rng.randrange(16)
            if (station, day, hour) != STOPPED:
                break
        start = datetime.datetime.fromisoformat(day) + datetime.timedelta(
            hours=hour, seconds=rng.randrange(3600), milliseconds=rng.randrange(1000))
        image = "built-in primary" if rng.random() < 0.25 else "built-in variant"
        size, blocks, product = IMAGES[image]
        kind = "P" if image == "built-in primary" else "V"
        serial = None if i % 10 == 7 else "M8%s-%07d" % (kind, i)
        # A unit with no serial is known by its port: one of its own here.
        port = "1-%d.%d" % (1 + i % 3, 1 + i % 4) if serial else "2-%d" % i
        unit = serial or port
        for _ in range(3):
            rid = str(uuid.UUID(int=rng.getrandbits(128), version=4))
            failed = rng.random() < FAIL_RATE[station]
            if failed:
                outcome, reason, code = FAILURES[rng.randrange(len(FAILURES))]
                took = rng.randrange(500, floor_ms(blocks))
                written = took // 10 % blocks
            else:
                outcome, reason, code = "updated", None, 0
                took = floor_ms(blocks) + SLOW_MS[station] + rng.randrange(200, 2500)
                written = blocks
            ended = start + datetime.timedelta(milliseconds=took)
            yield {
                "id": rid, "station": station, "host": "pc-" + station, "tool_version": "1.4.0",
                "unit": unit, "serial": serial, "port": port, "product": product,
                "image": image, "image_bytes": size, "image_sha256": "%064x" % blocks,
                "stand_in": True, "started_at": utc(start), "ended_at": utc(ended),
                "blocks_written": written, "blocks": blocks, "resumes": rng.randrange(2),
                "outcome": outcome, "reason": reason, "exit": code,
                "pid": 1000 + i, "process_start": "boot/%d" % i}
            if not failed or rng.random() < 0.3:
                break  # updated, or left for another day
            start = ended + datetime.timedelta(minutes=rng.randrange(2, 30))
            if rng.random() < 0.25:
                station = STATIONS[(STATIONS.index(station) + 1) % 3]


def make_line(units=1500, seed=32):
    """The records of so many units over DAYS, in the order they started."""
    rng = random.Random(seed + 1)
    records = list(generate(units, seed))
    # One unit on a bench right now: the last attempt of a unit that failed before.
    last = max((r for r in records if is_failure(r)), key=lambda r: r["started_at"])
    running = dict(last, id=str(uuid.UUID(int=rng.getrandbits(128), version=4)),
                   outcome="running", reason=None, exit=None, ended_at=None, blocks_written=0,
                   started_at=utc(datetime.datetime.fromisoformat(last["ended_at"][:-1]) +
                                  datetime.timedelta(minutes=1)))
    records.append(running)
    records.sort(key=lambda r: (r["started_at"], r["id"]))
    return records


def journal_lines(records):
    """The journal a station writes: a running line as each attempt starts, its end after."""
    events = []
    for r in records:
        events.append((r["started_at"], 0, dict(r, outcome="running", reason=None, exit=None,
                                                 ended_at=None)))
        if r["outcome"] != "running":
            events.append((r["ended_at"], 1, r))
    events.sort(key=lambda e: (e[0], e[1], e[2]["id"]))
    return [json.dumps(e[2], separators=(",", ":")) for e in events]


def duration_ms(r):
    def ms(text):
        t = datetime.datetime.fromisoformat(text[:-1]).replace(tzinfo=datetime.timezone.utc)
        return round(t.timestamp() * 1000)
    return ms(r["ended_at"]) - ms(r["started_at"]) if r["ended_at"] else None


def nearest_rank(values, percent):
    values = sorted(values)
    if not values:
        return None
    return values[(len(values) * percent + 99) // 100 - 1]


def is_failure(r):
    return r["outcome"] not in ("updated", "running")


def expected(records):
    """What the report's tables must hold, worked out from the records themselves."""
    order = sorted(records, key=lambda r: (r["started_at"], r["id"]))
    stations = sorted({r["station"] for r in records})

    def headline(rs):
        first = {}
        for r in rs:
            first.setdefault(r["unit"], r)
        times = [duration_ms(r) for r in rs if r["outcome"] == "updated"]
        return {"attempts": len(rs), "units": len(first),
                "units_updated": len({r["unit"] for r in rs if r["outcome"] == "updated"}),
                "first_pass": sum(1 for r in first.values() if r["outcome"] == "updated"),
                "failed": sum(1 for r in rs if is_failure(r)),
                "median_ms": nearest_rank(times, 50), "p95_ms": nearest_rank(times, 95)}

    last = {}
    for r in order:
        last[r["unit"]] = r
    actions = sorted((r for r in last.values() if is_failure(r)),
                     key=lambda r: (r["started_at"], r["unit"]))
    heads = {s: headline([r for r in order if r["station"] == s]) for s in stations}
    heads[None] = headline(order)
    for s in stations:
        heads[s]["not_updated"] = sum(1 for a in actions if a["station"] == s)
    heads[None]["not_updated"] = len(actions)

    hours, days, reasons, times = {}, {}, {}, {}
    day_first = {}
    for r in order:
        if r["outcome"] == "updated":
            key = (r["started_at"][:13], r["station"])
            hours[key] = hours.get(key, 0) + 1
            took = duration_ms(r)
            tkey = (r["image"], r["blocks"], r["station"], took // 1000)
            times[tkey] = times.get(tkey, 0) + 1
        if is_failure(r):
            key = (r["station"], r["reason"] or r["outcome"])
            reasons[key] = reasons.get(key, 0) + 1
        day_first.setdefault((r["started_at"][:10], r["station"], r["unit"]), r)
    for (day, station, _), r in day_first.items():
        d = days.setdefault((day, station), [0, 0])
        d[0] += 1
        d[1] += r["outcome"] == "updated"
    return {"stations": stations, "headline": heads, "hours": hours, "days": days,
            "reasons": reasons, "times": times, "actions": actions}
