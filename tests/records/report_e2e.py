#!/usr/bin/env python3
"""End to end: `lumo-flash records --report` over a made-up line (made_up_line.py).

    report_e2e.py LUMO_FLASH figures       the tables hold what the records and
                                           `records --summary --json` say; SQLite and the
                                           journal give the same file; two runs differ only
                                           in the "Made at" line; a long action list is cut,
                                           and the command it gives lists it all
    report_e2e.py LUMO_FLASH browser       headless Chromium opens the file with no network:
                                           no request, no console error, every chart drawn;
                                           records whose texts are markup add no element or
                                           script to the page
    report_e2e.py LUMO_FLASH postgresql    a PostgreSQL database gives the same report as
                                           SQLite but for the target line (exit 77 when no
                                           server can be started here)
    report_e2e.py LUMO_FLASH screenshot PNG   the picture in the README

Prints "report e2e: CASE passed" when every check holds.
"""
import base64
import html
import html.parser
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "web"))
import made_up_line  # noqa: E402

CLUSTER = os.path.join(HERE, "pg_cluster.sh")
NETNS_MARK = "LUMO_REPORT_NETNS"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def run(lumo, *args):
    out = subprocess.run([lumo, "records"] + list(args), capture_output=True, text=True,
                         timeout=600)
    if out.returncode != 0:
        raise RuntimeError("lumo-flash records %s: exit %d\n%s%s" % (
            " ".join(args), out.returncode, out.stdout, out.stderr))
    return out.stdout


def make_stores(lumo, folder, units=1500):
    """The made-up line as a journal and as a SQLite file; its records."""
    records = made_up_line.make_line(units)
    journal = os.path.join(folder, "line.jsonl")
    with open(journal, "w") as f:
        f.write("\n".join(made_up_line.journal_lines(records)) + "\n")
    db = os.path.join(folder, "line.db")
    run(lumo, "--records", db, "--import", journal)
    return records, journal, db


def report(lumo, target, path, *filters):
    run(lumo, "--records", target, "--report", path, *filters)
    with open(path, encoding="utf-8") as f:
        return f.read()


def without(text, *markers):
    return "\n".join(l for l in text.split("\n") if not any(m in l for m in markers))


class Tables(html.parser.HTMLParser):
    """Every table with an id: its rows as lists of cell texts; and the h3 before it."""

    def __init__(self, text):
        super().__init__()
        self.tables, self.titles = {}, {}
        self.table = self.row = self.cell = None
        self.h3 = self.last_h3 = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "table" and "id" in attrs:
            self.table = self.tables.setdefault(attrs["id"], [])
            self.titles[attrs["id"]] = self.last_h3
        elif tag == "tr" and self.table is not None:
            self.row = []
        elif tag in ("td", "th") and self.row is not None:
            self.cell = ""
        elif tag == "h3":
            self.h3 = ""

    def handle_endtag(self, tag):
        if tag == "table":
            self.table = None
        elif tag == "tr" and self.row is not None:
            self.table.append(self.row)
            self.row = None
        elif tag in ("td", "th") and self.cell is not None:
            self.row.append(self.cell.strip())
            self.cell = None
        elif tag == "h3":
            self.last_h3, self.h3 = self.h3, None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data
        if self.h3 is not None:
            self.h3 += data


def pct(part, whole):
    return "%.1f %%" % (100.0 * part / whole) if whole else "–"


def secs(ms):
    return "%.1f s" % (ms / 1000.0) if ms is not None else "–"


def when(t):
    return t[:10] + " " + t[11:19] + " UTC"


def check_tables(text, records, summary, full=True):
    want = made_up_line.expected(records)
    t = Tables(text).tables
    stations = want["stations"]

    # Headline: per station, then all.
    rows = {r[0]: r[1:] for r in t["table-headline"][1:]}
    for s in stations + [None]:
        h = want["headline"][s]
        got = rows.get(s or "All stations")
        check(got == [str(h["units_updated"]), str(h["units"]), pct(h["first_pass"], h["units"]),
                      str(h["failed"]), str(h["not_updated"]), secs(h["median_ms"]),
                      secs(h["p95_ms"]), str(h["attempts"])],
              "headline of %s: %s, want %s" % (s or "all", got, h))

    # Per hour: every hour of the period, zeros too.
    head = t["table-hourly"][0]
    check(head == ["Hour (UTC)"] + stations + ["All"], "hourly columns: %s" % head)
    got = {}
    for r in t["table-hourly"][1:]:
        for s, n in zip(stations, r[1:]):
            if n != "0":
                got[(r[0][:10] + "T" + r[0][11:13], s)] = int(n)
        check(int(r[-1]) == sum(int(n) for n in r[1:-1]), "hourly total of %s" % r[0])
    check(got == want["hours"], "hourly counts differ")
    first, last = records[0]["started_at"], records[-1]["started_at"]
    hours = (made_up_line.datetime.datetime.fromisoformat(last[:13]) -
             made_up_line.datetime.datetime.fromisoformat(first[:13])).total_seconds() // 3600
    check(len(t["table-hourly"]) - 1 == hours + 1, "hourly rows: every hour of the period")
    if full:
        stopped = made_up_line.STOPPED
        row = [r for r in t["table-hourly"] if r[0] == "%s %02d:00" % (stopped[1], stopped[2])]
        check(row and row[0][1 + stations.index(stopped[0])] == "0", "the stopped hour shows 0")

    # First-pass yield per station per day.
    got = {(r[0], r[1]): [int(r[2]), int(r[3])] for r in t["table-yield"][1:]}
    check(got == {k: v for k, v in want["days"].items()}, "yield per day differs")
    for r in t["table-yield"][1:]:
        check(r[4] == pct(int(r[3]), int(r[2])), "yield text of %s" % r[:2])

    # Failures by reason, per station and in all.
    head = t["table-reasons"][0]
    check(head == ["Reason"] + stations + ["All"], "reason columns: %s" % head)
    got = {}
    for r in t["table-reasons"][1:-1]:
        for s, n in zip(stations, r[1:]):
            if n != "0":
                got[(s, r[0])] = int(n)
    check(got == want["reasons"], "reasons differ: %s vs %s" % (got, want["reasons"]))
    kinds = {o[1] for o in made_up_line.FAILURES}
    check(not full or {k[1] for k in got} == kinds, "every failure kind is there")
    check(t["table-reasons"][-1][-1] == str(want["headline"][None]["failed"]), "reasons' total")

    # Update times per image.
    got = {}
    for table_id, title in Tables(text).titles.items():
        if not table_id.startswith("table-time-"):
            continue
        image = title.split(" (")[0]
        blocks = int(title.split("(")[1].split(" ")[0])
        floor = made_up_line.floor_ms(blocks) / 1000.0
        check(("floor %.2f s" % floor) in title, "floor of %s in %s" % (image, title))
        for r in t[table_id][1:]:
            for s, n in zip(stations, r[1:]):
                if n != "0":
                    got[(image, blocks, s, int(r[0]))] = int(n)
    check(got == want["times"], "update times differ")

    # The action list.
    got = [r for r in t["table-actions"][1:]]
    check(got == [[a["unit"], a["serial"] or "–", a["station"], a["port"] or "–",
                   when(a["started_at"]), a["reason"] or a["outcome"]] for a in want["actions"]],
          "action list differs")
    check(not full or (len(got) > 10 and any(a[1] == "–" for a in got)),
          "the action list has units with no serial")

    # What `records --summary --json` says, summed over images and days.
    days, reasons, attempts = {}, {}, {}
    for line in summary.splitlines():
        row = json.loads(line)
        d = days.setdefault((row["day"], row["station"]), [0, 0])
        d[0] += row["units"]
        d[1] += row["first_pass"]
        attempts[row["station"]] = attempts.get(row["station"], 0) + row["attempts"]
        for reason, n in row["failed"].items():
            reasons[(row["station"], reason)] = reasons.get((row["station"], reason), 0) + n
    got = {(r[0], r[1]): [int(r[2]), int(r[3])] for r in t["table-yield"][1:]}
    check(got == days, "yield per day differs from --summary")
    got = {}
    for r in t["table-reasons"][1:-1]:
        for s, n in zip(stations, r[1:]):
            if n != "0":
                got[(s, r[0])] = int(n)
    check(got == reasons, "reasons differ from --summary")
    got = {r[0]: int(r[-1]) for r in t["table-headline"][1:-1]}
    check(got == attempts, "attempts differ from --summary")


def case_figures(lumo, work):
    records, journal, db = make_stores(lumo, work)
    text = report(lumo, db, os.path.join(work, "a.html"))
    check_tables(text, records, run(lumo, "--records", db, "--summary", "--json"))
    again = report(lumo, db, os.path.join(work, "b.html"))
    check(without(text, 'id="made-at"') == without(again, 'id="made-at"'),
          "two reports of the same records differ beyond the made-at line")
    check(len([l for l in text.split("\n") if 'id="made-at"' in l]) == 1, "one made-at line")
    from_journal = report(lumo, journal, os.path.join(work, "c.html"))
    check(without(text, 'id="made-at"', "<dt>Records</dt>") ==
          without(from_journal, 'id="made-at"', "<dt>Records</dt>"),
          "the journal's report differs from SQLite's")
    # Filters reach the sums, and --limit does not cut them.
    filtered = report(lumo, db, os.path.join(work, "d.html"), "--station", "line-3",
                      "--since", "2026-12-08", "--limit", "5")
    kept = [r for r in records if r["station"] == "line-3" and r["started_at"] >= "2026-12-08"]
    check_tables(filtered, kept, run(lumo, "--records", db, "--station", "line-3", "--since",
                                     "2026-12-08", "--summary", "--json"), full=False)
    check("<code>--station line-3</code>" in filtered, "the cover names the filters")
    # The file holds everything itself: no address of anything to fetch.
    for needle in ("src=", "href=", "@import", "url("):
        check(needle not in text, "the report refers to something outside it: %s" % needle)
    # Refused: with another form of output; a file that cannot be written.
    refused = subprocess.run([lumo, "records", "--records", db, "--report",
                              os.path.join(work, "e.html"), "--csv"], capture_output=True,
                             text=True)
    check(refused.returncode != 0 and not os.path.exists(os.path.join(work, "e.html")),
          "--report with --csv is refused")
    unwritable = subprocess.run([lumo, "records", "--records", db, "--report",
                                 os.path.join(work, "no-folder", "r.html")],
                                capture_output=True, text=True)
    check(unwritable.returncode == 1 and "cannot write the report" in unwritable.stderr,
          "a report that cannot be written: %d %s" % (unwritable.returncode,
                                                       unwritable.stderr))
    print("report: %d bytes for %d records" % (len(text.encode()), len(records)))
    check_long_action_list(lumo, work)


def check_long_action_list(lumo, work):
    """A line with more units to do than the report lists: the first ones by their last
    attempt, the count of all, and a command that really lists them all."""
    records = made_up_line.make_line(24000)
    want = made_up_line.expected(records)["actions"]
    check(len(want) > 1000, "the long line has %d units to do" % len(want))
    journal = os.path.join(work, "long.jsonl")
    with open(journal, "w") as f:
        f.write("\n".join(made_up_line.journal_lines(records)) + "\n")
    db = os.path.join(work, "long's line.db")  # a target the command must quote
    run(lumo, "--records", db, "--import", journal)
    path = os.path.join(work, "long.html")
    text = report(lumo, db, path)
    check(os.path.getsize(path) < 1024 * 1024, "the report takes %d bytes" % os.path.getsize(path))
    rows = Tables(text).tables["table-actions"][1:]
    check(rows == [[a["unit"], a["serial"] or "–", a["station"], a["port"] or "–",
                    when(a["started_at"]), a["reason"] or a["outcome"]] for a in want[:1000]],
          "the action list's first 1000 rows")
    check(("have not been updated since: %d." % len(want)) in text, "the count of all")
    check(("%d more are not" % (len(want) - 1000)) in text, "the count of the rest")
    found = re.search(r'<pre id="actions-command"><code>(.*?)</code></pre>', text)
    check(found, "the report gives the command that lists them all")
    if not found:
        return
    argv = shlex.split(html.unescape(found.group(1)))
    check(argv[:2] == ["lumo-flash", "records"], "the command: %s" % argv)
    listed = [json.loads(l) for l in run(lumo, *(argv[2:] + ["--json"])).splitlines()]
    key = lambda r: (r["started_at"], r["unit"])
    check(sorted(map(key, listed)) == sorted(map(key, want)),
          "the command lists %d units, the report has %d" % (len(listed), len(want)))


def case_postgresql(lumo, work):
    cluster = os.path.join(work, "cluster")
    for command in ("init", "start"):
        out = subprocess.run([CLUSTER, command, cluster], capture_output=True, text=True)
        if out.returncode == 77:
            print("report e2e: postgresql skipped: " + out.stdout.strip())
            sys.exit(77)
        if out.returncode:
            raise RuntimeError(out.stdout + out.stderr)
    try:
        url = "postgresql://lumo:secret-word@/postgres?host=" + cluster
        records, journal, db = make_stores(lumo, work)
        run(lumo, "--records", url, "--import", journal)
        sqlite = report(lumo, db, os.path.join(work, "s.html"))
        pg = report(lumo, url, os.path.join(work, "p.html"))
        check("secret-word" not in pg, "the password is in the report")
        check(without(sqlite, 'id="made-at"', "<dt>Records</dt>") ==
              without(pg, 'id="made-at"', "<dt>Records</dt>"),
              "PostgreSQL's report differs from SQLite's beyond the target line")
        target = [l for l in pg.split("\n") if "<dt>Records</dt>" in l]
        check(len(target) == 1 and "postgresql://lumo" in target[0], "target line: %s" % target)
        args = ("--station", "line-2", "--outcome", "failed", "--since", "2026-12-08T09:30:00.000Z")
        sqlite = report(lumo, db, os.path.join(work, "s2.html"), *args)
        pg = report(lumo, url, os.path.join(work, "p2.html"), *args)
        check(without(sqlite, 'id="made-at"', "<dt>Records</dt>") ==
              without(pg, 'id="made-at"', "<dt>Records</dt>"), "filtered reports differ")
    finally:
        subprocess.run([CLUSTER, "stop", cluster], capture_output=True)


def in_network_namespace(argv):
    """Re-runs this program where there is no network but its own loopback."""
    if os.environ.get(NETNS_MARK):
        return
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    probe = subprocess.run(["unshare", "--net"] + user + ["true"], capture_output=True)
    if probe.returncode != 0:
        print("no network namespace here (%s): Chromium runs with its network emulated off"
              % probe.stderr.decode().strip())
        os.environ[NETNS_MARK] = "none"
        return
    env = dict(os.environ, **{NETNS_MARK: "1"})
    os.execvpe("unshare", ["unshare", "--net"] + user + ["--", sys.executable] + argv, env)


REPORT_DRAWN = ("document.readyState === 'complete' && "
                "document.documentElement.hasAttribute('data-charts-drawn')")


def open_in_chromium(path, work, width=1200, height=900, ready=REPORT_DRAWN):
    """Chromium on the file, loaded once `ready` holds; gives (browser process, DevTools
    page)."""
    import browser_rig
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    chromium = shutil.which("chromium") or "/usr/bin/chromium"
    flags = [f for f in browser_rig.CHROMIUM_FLAGS if not f.startswith("--enable-features")]
    log = open(os.path.join(work, "chromium.log"), "w")
    proc = subprocess.Popen([chromium] + flags + ["--user-data-dir=" + profile,
                                                   "--window-size=%d,%d" % (width, height),
                                                   "about:blank"],
                            stdout=log, stderr=log, start_new_session=True)
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + 30
    page = None
    while time.monotonic() < deadline and page is None:
        if proc.poll() is not None:
            raise RuntimeError("Chromium ended early: see " + log.name)
        if os.path.exists(port_file):
            with open(port_file) as f:
                port = f.readline().strip()
            if port:
                with urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port,
                                            timeout=2) as r:
                    pages = [t for t in json.load(r) if t.get("type") == "page"]
                if pages:
                    page = browser_rig.DevTools(pages[0]["webSocketDebuggerUrl"])
        time.sleep(0.1)
    if page is None:
        proc.kill()
        raise TimeoutError("Chromium's DevTools did not come up")
    try:
        return proc, load(page, path, ready)
    except Exception:
        close(proc, page)
        raise


def load(page, path, ready=REPORT_DRAWN):
    for domain in ("Page", "Runtime", "Network", "Log"):
        page.call(domain + ".enable")
    # What the page's Content-Security-Policy refused, kept where the test can read it.
    page.call("Page.addScriptToEvaluateOnNewDocument", source=(
        "window.refused = []; document.addEventListener('securitypolicyviolation', "
        "(e) => window.refused.push(e.violatedDirective + ' ' + e.blockedURI));"))
    if os.environ.get(NETNS_MARK) == "none":
        page.call("Network.emulateNetworkConditions", offline=True, latency=0,
                  downloadThroughput=-1, uploadThroughput=-1)
    page.events.clear()
    page.call("Page.navigate", url="file://" + path)
    page.wait_for(ready, 30, "the page to load")
    page.pump(1.0)
    return page


def close(proc, page):
    try:
        page.call("Browser.close", timeout=5)
    except Exception:
        pass
    page.close()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# Each chart: its canvas, whether Chart.js has it, how many of its elements it laid out and
# how many of its pixels are painted.
CHARTS = r"""
Array.from(document.querySelectorAll('canvas')).map((canvas) => {
  const chart = Chart.getChart(canvas);
  const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  let painted = 0;
  for (let i = 3; i < pixels.length; i += 4) painted += pixels[i] > 0;
  const elements = chart ? chart.data.datasets.reduce(
      (n, d, i) => n + chart.getDatasetMeta(i).data.length, 0) : 0;
  return {id: canvas.id, chart: !!chart, elements: elements, painted: painted,
          size: canvas.width * canvas.height};
})
"""


def errors_of(events):
    """Console errors, exceptions, dialogs and the browser's own error entries (a refused
    request or script)."""
    return [json.dumps(e["params"])[:300] for e in events
            if (e["method"] == "Runtime.consoleAPICalled" and
                e["params"]["type"] in ("error", "assert")) or
            e["method"] in ("Runtime.exceptionThrown", "Page.javascriptDialogOpening") or
            (e["method"] == "Log.entryAdded" and e["params"]["entry"]["level"] == "error")]


# Records whose texts are markup, shaped to close a text, open a comment or run a script if
# the page took them as its own. Their times are not the tool's: no reading takes them.
HOSTILE_TIMES = [("started_at", "<b>BOLD-INJECT</b>2026-12-13T10:00:00Z"),
                 ("started_at", "<!--xxxxxxxx"),
                 ("started_at", "2026-12-08T10</th><img src=x onerror=alert(4)>"),
                 ("ended_at", "2026-12-08T10:00:00Z</td><script>alert(5)</script>")]
HOSTILE_REASONS = ["${alert(document.domain)}", "`</script><script>alert(6)</script>"]


def hostile_records(records):
    """Copies of ended records of the line, with other IDs and times that are markup."""
    # Updates give the hourly labels, failures the action list and the reasons.
    updated = [r for r in records if r["outcome"] == "updated"]
    failed = [r for r in records if r["ended_at"] and made_up_line.is_failure(r)]
    out = []
    for n, (field, value) in enumerate(HOSTILE_TIMES):
        r = dict((failed if n % 2 else updated)[n * 7], id="00000000-0000-4000-8000-%012d" % n,
                 reason=HOSTILE_REASONS[n % len(HOSTILE_REASONS)])
        r[field] = value
        out.append(r)
    return out


# What a page shows of the hostile records: elements, comments and scripts beyond its own,
# and whether every section is there to the end.
INJECTED = r"""
(() => {
  const walker = document.createTreeWalker(document, NodeFilter.SHOW_COMMENT);
  let comments = 0;
  while (walker.nextNode()) comments++;
  return {
    bold: Array.from(document.querySelectorAll('b')).filter(
        (b) => b.textContent.includes('BOLD')).length,
    images: document.querySelectorAll('img').length,
    scripts: document.querySelectorAll('script').length,
    comments: comments,
    sections: Array.from(document.querySelectorAll('section')).map((s) => s.id),
    refused: window.refused,
    text: document.body.innerText.includes('<b>BOLD-IN'),
  };
})()
"""
SECTIONS = ["headline", "hourly", "yield", "reasons", "times", "actions", "cover"]


def hostile_line(lumo, work, records):
    """The made-up line with hostile lines in its journal: they are named once and left out,
    and the report of the rest is the report of the line. Returns the journal's report and one
    of a SQLite file that holds the hostile records as rows (as an older import left them):
    their paths."""
    bad = hostile_records(records)
    lines = made_up_line.journal_lines(records)
    numbers = []
    for n, r in enumerate(bad):
        at = (n + 1) * len(lines) // (len(bad) + 1)
        lines.insert(at, json.dumps(r, separators=(",", ":")))
        numbers = [x + (x > at) for x in numbers] + [at + 1]
    journal = os.path.join(work, "hostile.jsonl")
    with open(journal, "w") as f:
        f.write("\n".join(lines) + "\n")
    db = os.path.join(work, "hostile.db")
    imported = subprocess.run([lumo, "records", "--records", db, "--import", journal],
                              capture_output=True, text=True)
    check(imported.returncode == 1, "importing hostile lines: exit %d" % imported.returncode)
    path = os.path.join(work, "hostile-journal.html")
    made = subprocess.run([lumo, "records", "--records", journal, "--report", path],
                          capture_output=True, text=True)
    check(made.returncode == 0, "the report of a journal with hostile lines: %s" % made.stderr)
    for what, err in (("--import", imported.stderr), ("--report", made.stderr)):
        for number in numbers:
            said = [l for l in err.splitlines() if ", line %d: not a record" % number in l]
            check(len(said) == 1 and "is not a UTC time" in said[0],
                  "%s names line %d once: %s" % (what, number, err))
    with open(path, encoding="utf-8") as f:
        text = f.read()
    check_tables(text, records, run(lumo, "--records", db, "--summary", "--json"))
    from_db = report(lumo, db, os.path.join(work, "hostile-db.html"))
    check(without(text, 'id="made-at"', "<dt>Records</dt>") ==
          without(from_db, 'id="made-at"', "<dt>Records</dt>"),
          "the import of a journal with hostile lines reports otherwise than the journal")
    # Rows that an import before the time check let in: the report shows them as text.
    rows = os.path.join(work, "hostile-rows.db")
    shutil.copy(db, rows)
    import sqlite3
    con = sqlite3.connect(rows)
    with con:
        for r in bad:
            columns = list(r)
            con.execute("INSERT INTO records (%s) VALUES (%s)" % (
                ", ".join('"%s"' % c for c in columns), ", ".join("?" * len(columns))),
                [r[c] for c in columns])
    con.close()
    shown = os.path.join(work, "hostile-rows.html")
    report(lumo, rows, shown)
    return path, shown


def check_clean(lumo, work, path, what, markup_shown):
    proc, page = open_in_chromium(path, work)
    try:
        page.pump(0.5)
        shown = page.js(INJECTED)
        drawn = page.js("document.documentElement.getAttribute('data-charts-drawn')")
        canvases = page.js("document.querySelectorAll('canvas').length")
        errors = errors_of(page.events)
    finally:
        close(proc, page)
    check(shown["bold"] == 0 and shown["images"] == 0 and shown["scripts"] == 3 and
          shown["comments"] == 0 and not shown["refused"] and shown["sections"] == SECTIONS,
          "%s: the page took records' texts as its own: %s" % (what, shown))
    check(shown["text"] == markup_shown, "%s: markup shown as text: %s" % (what, shown["text"]))
    check(not errors, "%s: console errors: %s" % (what, errors))
    check(drawn == str(canvases), "%s: drew %s of %s charts" % (what, drawn, canvases))


def case_browser(lumo, work):
    if os.environ.get(NETNS_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    records, journal, db = make_stores(lumo, work, units=600)
    path = os.path.join(work, "report.html")
    report(lumo, db, path)
    proc, page = open_in_chromium(path, work)
    try:
        charts = page.js(CHARTS)
        drawn = page.js("document.documentElement.getAttribute('data-charts-drawn')")
        requests = [e["params"]["request"]["url"] for e in page.events
                    if e["method"] == "Network.requestWillBeSent"]
        errors = errors_of(page.events)
        page.call("Emulation.setEmulatedMedia", media="print")
        page.pump(0.5)
        printed = page.js(CHARTS)
    finally:
        close(proc, page)
    # A report of no records opens as cleanly.
    empty = os.path.join(work, "empty.html")
    report(lumo, os.path.join(work, "empty.jsonl"), empty)
    proc, page = open_in_chromium(empty, work)
    try:
        page.pump(0.5)
        empty_drawn = page.js("document.documentElement.getAttribute('data-charts-drawn')")
        empty_errors = errors_of(page.events)
    finally:
        close(proc, page)
    check(empty_drawn == "0" and not empty_errors, "the empty report: %s %s" % (
        empty_drawn, empty_errors))
    from_journal, from_rows = hostile_line(lumo, work, records)
    check_clean(lumo, work, from_journal, "hostile journal", False)
    check_clean(lumo, work, from_rows, "hostile rows", True)
    check(requests == ["file://" + path], "requests beyond the file itself: %s" % requests)
    check(not errors, "console errors: %s" % errors)
    images = len({(r["image"], r["blocks"]) for r in records if r["outcome"] == "updated"})
    check(len(charts) == 3 + images, "charts: %s" % [c["id"] for c in charts])
    check(drawn == str(len(charts)), "the page drew %s of %d charts" % (drawn, len(charts)))
    for c in charts + printed:
        check(c["chart"] and c["elements"] > 0 and c["painted"] > c["size"] // 100,
              "chart %s not drawn: %s" % (c["id"], c))


def case_screenshot(lumo, work, png):
    records, journal, db = make_stores(lumo, work)
    path = os.path.join(work, "report.html")
    report(lumo, db, path)
    proc, page = open_in_chromium(path, work, 1200, 900)
    try:
        # The top of the report down to the hourly chart, as a line lead first sees it.
        box = page.js("(() => { const r = document.getElementById('chart-hourly')"
                      ".getBoundingClientRect(); return r.bottom + window.scrollY + 16; })()")
        shot = page.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                         clip={"x": 0, "y": 0, "width": 1200, "height": box, "scale": 1})
    finally:
        close(proc, page)
    with open(png, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    print("wrote " + png)


def run_case(name, doc, script, cases):
    """Runs the case the command line names (`cases`: name to a function of lumo-flash, a
    work folder and the remaining arguments) in a folder of its own; "browser" cases run in
    a network namespace of their own. Returns the exit status."""
    if len(sys.argv) < 3 or sys.argv[2] not in cases:
        print(doc)
        return 2
    lumo, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    if case == "browser":
        in_network_namespace([os.path.abspath(script)] + sys.argv[1:])
    work = tempfile.mkdtemp(prefix="lumo-%s-" % name)
    try:
        cases[case](lumo, work, *sys.argv[3:])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%s e2e: %s FAILED (%d checks)" % (name, case, len(failures)))
        return 1
    print("%s e2e: %s passed" % (name, case))
    return 0


def case_postgresql_here(lumo, work):
    os.chmod(work, 0o755)  # the server runs as nobody under root
    case_postgresql(lumo, work)


def main():
    return run_case("report", __doc__, __file__, {
        "figures": case_figures, "browser": case_browser, "postgresql": case_postgresql_here,
        "screenshot": lambda lumo, work, png: case_screenshot(lumo, work, os.path.abspath(png))})


if __name__ == "__main__":
    sys.exit(main())
