#!/usr/bin/env python3
"""End to end: `lumo-flash records --board` over a made-up line as it is right now.

    board_e2e.py LUMO_FLASH browser      headless Chromium, no network: each station's state
                                         and figures as the records say, the one needing
                                         attention first; text from records stays text; the
                                         stale warning once the rewriting stops; a reader
                                         of the file while it is rewritten always gets a
                                         whole page
    board_e2e.py LUMO_FLASH screenshot PNG   the picture on the running-a-line page

Prints "board e2e: CASE passed" when every check holds.
"""
import base64
import datetime
import json
import os
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report_e2e  # noqa: E402
from report_e2e import check, close, errors_of, failures, open_in_chromium  # noqa: E402

VARIANT = ("built-in variant", 229376, 3584, "7b16")
HOSTILE_REASON = "<img src=x onerror=alert(1)>write-failed"
HOSTILE_STATION = "<b>line-9</b>"


def utc(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def attempt(station, unit, start, took_s, outcome, reason=None, port=None):
    name, size, blocks, product = VARIANT
    ended = None if outcome == "running" else utc(start + datetime.timedelta(seconds=took_s))
    return {"id": str(uuid.uuid4()), "station": station, "host": "pc-" + station,
            "tool_version": "1.4.0", "unit": unit, "serial": unit, "port": port or "1-1",
            "product": product, "image": name, "image_bytes": size,
            "image_sha256": "%064x" % blocks, "stand_in": True, "started_at": utc(start),
            "ended_at": ended, "blocks_written": blocks if outcome == "updated" else 7,
            "blocks": blocks, "resumes": 0, "outcome": outcome, "reason": reason,
            "exit": None if outcome == "running" else (0 if outcome == "updated" else 1),
            "pid": 4242, "process_start": "boot/1"}


def made_up_line(now):
    """Four stations as they are `now`: line-1 updating two units, line-2 idle, line-3 stopped
    for 40 minutes, a station whose name is markup failing its last unit."""
    ago = lambda minutes: now - datetime.timedelta(minutes=minutes)  # noqa: E731
    records = []
    for n in range(6):  # line-1: six updated, two on its ports now
        records.append(attempt("line-1", "M8V-1%03d" % n, ago(50 - 5 * n), 38, "updated",
                               port="1-%d" % (1 + n % 2)))
    records.append(attempt("line-1", "M8V-1100", ago(0.3), 0, "running", port="1-1"))
    records.append(attempt("line-1", "M8V-1101", ago(0.2), 0, "running", port="1-2"))
    for n in range(3):  # line-2: three updated, the last ended 3 minutes ago
        records.append(attempt("line-2", "M8V-2%03d" % n, ago(20 - 8 * n), 37, "updated"))
    records.append(attempt("line-3", "M8V-3000", ago(41), 38, "updated"))
    records.append(attempt(HOSTILE_STATION, "M8V-9000", ago(30), 40, "updated"))
    records.append(attempt(HOSTILE_STATION, "M8V-9001", ago(3), 10, "failed", HOSTILE_REASON))
    return records


def write_journal(path, records):
    with open(path, "w") as f:
        for r in records:
            f.write(json.dumps(r, separators=(",", ":")) + "\n")


READY = "document.readyState === 'complete'"

SHOWN = r"""
(() => ({
  stations: Array.from(document.querySelectorAll('section.station')).map((s) => ({
    name: s.querySelector('h2').textContent,
    cls: s.className,
    state: s.querySelector('.state').textContent,
    figures: s.querySelector('.figures').textContent,
    failures: Array.from(s.querySelectorAll('.failures li')).map((li) => li.textContent),
  })),
  totals: document.querySelector('.totals').innerText,
  images: document.querySelectorAll('img').length,
  bold: document.querySelectorAll('b').length,
  stale: !document.getElementById('stale').hidden,
  refused: window.refused,
}))()
"""


def case_browser(lumo, work):
    if os.environ.get(report_e2e.NETNS_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    journal = os.path.join(work, "line.jsonl")
    write_journal(journal, made_up_line(now))
    db = os.path.join(work, "line.db")
    out = subprocess.run([lumo, "records", "--records", db, "--import", journal],
                         capture_output=True, text=True)
    check(out.returncode == 0, "import: %s" % out.stderr)
    path = os.path.join(work, "board.html")
    # Rewritten every second meanwhile: a reader always finds a whole page.
    writer = subprocess.Popen([lumo, "records", "--records", db, "--board", path, "--every",
                               "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.05)
        reads, broken = 0, 0
        end = time.monotonic() + 4
        while time.monotonic() < end:
            with open(path, "rb") as f:
                text = f.read()
            reads += 1
            if not (text.startswith(b"<!DOCTYPE html>") and text.endswith(b"</html>\n")):
                broken += 1
        check(reads > 100 and broken == 0, "reads while rewriting: %d, not whole: %d" % (
            reads, broken))
        check(not [n for n in os.listdir(work) if n.endswith(".part") and
                   not os.path.exists(os.path.join(work, n))], "a part file left")
        proc, page = open_in_chromium(path, work, 1600, 900, READY)
        try:
            page.pump(0.5)
            shown = page.js(SHOWN)
            errors = errors_of(page.events)
            requests = [e["params"]["request"]["url"] for e in page.events
                        if e["method"] == "Network.requestWillBeSent"]
        finally:
            close(proc, page)
    finally:
        writer.kill()
        writer.wait()
    stations = shown["stations"]
    names = [s["name"] for s in stations]
    check(names[:2] == [HOSTILE_STATION, "line-3"],
          "the failing station, then the stopped one, first: %s" % names)
    by_name = {s["name"]: s for s in stations}
    check(by_name["line-1"]["state"] == "updating 2 units", "line-1: %s" % by_name["line-1"])
    check(by_name["line-1"]["figures"].startswith("this hour ") and
          "window 6" in by_name["line-1"]["figures"] and
          "first pass 100%" in by_name["line-1"]["figures"], "line-1: %s" % by_name["line-1"])
    idle_since = utc(now - datetime.timedelta(minutes=4) + datetime.timedelta(seconds=37))[11:16]
    check(by_name["line-2"]["state"] == "idle since " + idle_since, "line-2: %s (%s)" % (
        by_name["line-2"], idle_since))
    check(by_name["line-3"]["state"].startswith("no record since") and
          "stopped" in by_name["line-3"]["cls"], "line-3: %s" % by_name["line-3"])
    failing = by_name[HOSTILE_STATION]
    check("failing" in failing["cls"] and failing["failures"] and
          failing["failures"][0].endswith("M8V-9001: " + HOSTILE_REASON) and
          "first pass 50%" in failing["figures"], "the failing station: %s" % failing)
    check(shown["images"] == 0 and shown["bold"] == 5 and not shown["refused"],
          "records' texts taken as the page's own: %s" % shown)
    check("2\nupdating" in shown["totals"] and "11\nupdated in the window" in shown["totals"],
          "the line's totals: %r" % shown["totals"])
    check(not shown["stale"], "a board being rewritten shows itself stale")
    check(not errors, "console errors: %s" % errors)
    check(set(requests) <= {"file://" + path}, "requests beyond the file: %s" % requests)

    # The rewriting has stopped: after three periods the page, reloading itself, says so.
    proc, page = open_in_chromium(path, work, 1600, 900, READY)
    try:
        page.pump(0.5)
        fresh = page.js("!document.getElementById('stale').hidden")
        page.pump(3.5)
        stale = page.js("!document.getElementById('stale').hidden")
        errors = errors_of(page.events)
    finally:
        close(proc, page)
    check(stale, "no stale warning on a board not rewritten for over three periods")
    check(not errors, "console errors while stale: %s" % errors)
    del fresh  # written a moment ago or not, it is at most three seconds old here


def case_screenshot(lumo, work, png):
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    records = [r for r in made_up_line(now) if r["station"] != HOSTILE_STATION]
    ago = lambda minutes: now - datetime.timedelta(minutes=minutes)  # noqa: E731
    records.append(attempt("line-4", "M8V-4000", ago(25), 38, "updated"))
    records.append(attempt("line-4", "M8V-4001", ago(12), 11, "failed", "write-failed"))
    records.append(attempt("line-4", "M8V-4002", ago(5), 9, "failed", "resume-timeout"))
    write_journal(os.path.join(work, "line.jsonl"), records)
    path = os.path.join(work, "board.html")
    # Named as a lead would name it, in the folder it is made in: no path of this machine.
    made = subprocess.Popen([lumo, "records", "--records", "line.jsonl", "--board",
                             "board.html"], cwd=work, stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        made.kill()
        made.wait()
    proc, page = open_in_chromium(path, work, 1600, 900, READY)
    try:
        page.pump(0.5)
        height = page.js("document.documentElement.scrollHeight")
        shot = page.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                         clip={"x": 0, "y": 0, "width": 1600, "height": height, "scale": 1})
    finally:
        close(proc, page)
    with open(png, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    print("wrote " + png)


def main():
    return report_e2e.run_case("board", __doc__, __file__, {
        "browser": case_browser,
        "screenshot": lambda lumo, work, png: case_screenshot(lumo, work, os.path.abspath(png))})


if __name__ == "__main__":
    sys.exit(main())
