#!/usr/bin/env python3
"""The records report's time, peak memory and file size: `lumo-flash records --report` over a
made-up line (tests/records/made_up_line.py: three stations, two weeks) of 10,000, 100,000 and
1,000,000 records in SQLite, 100,000 in a journal, and 100,000 in PostgreSQL (a throwaway
cluster of its own, tests/records/pg_cluster.sh); and over a wide line, 100 stations over
three years, in SQLite. Not a test: it prints figures.

    python3 bench/report_bench.py BUILD_DIR [--sqlite 10000 100000 1000000]
                                            [--journal 100000] [--postgresql 100000]
                                            [--wide 300000]
                                            [--odbc 300000 --win64 WIN64_BUILD_DIR]

--odbc has the Windows build's lumo-flash.exe, under wine64 in its build's prefix
(WIN64_BUILD_DIR/wineprefix), make the report from the same cluster through ODBC (Wine's
odbc32, the host's unixODBC and "PostgreSQL Unicode"); its peak memory is the largest of the
processes Wine runs it in.

The rows go straight into each store (SQLite in one transaction, PostgreSQL by COPY), after
lumo-flash has made the schema. Peak memory is the report process's maximum resident set.
"""
import argparse
import contextlib
import csv
import datetime
import json
import os
import random
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "records"))
import made_up_line  # noqa: E402

CLUSTER = os.path.join(HERE, "..", "tests", "records", "pg_cluster.sh")
COLUMNS = ["id", "station", "host", "tool_version", "unit", "serial", "port", "product",
           "image", "image_bytes", "image_sha256", "stand_in", "started_at", "ended_at",
           "blocks_written", "blocks", "resumes", "outcome", "reason", "exit", "pid",
           "process_start"]
DAYS = [(datetime.date(2026, 11, 30) + datetime.timedelta(days=d)).isoformat()
        for d in range(14)]
UNITS_PER_RECORD = 0.9  # retries make about 1.1 records per unit


def records(count):
    n = 0
    for r in made_up_line.generate(int(count * UNITS_PER_RECORD) + 10, days=DAYS):
        if n == count:
            return
        n += 1
        yield r


WIDE_STATIONS, WIDE_DAYS = 100, 3 * 365


def wide_records(count):
    """A line of 100 stations over three years: each unit at one station, one attempt in 12
    failing and tried again two minutes later."""
    rng = random.Random(7)
    first = datetime.datetime(2024, 1, 1)
    blocks = made_up_line.IMAGES["built-in variant"][1]
    floor = made_up_line.floor_ms(blocks)
    n = i = 0
    while n < count:
        station = "line-%03d" % (i % WIDE_STATIONS)
        unit = "M8V-%08d" % i
        start = first + datetime.timedelta(days=rng.randrange(WIDE_DAYS),
                                           hours=6 + rng.randrange(16),
                                           seconds=rng.randrange(3600),
                                           milliseconds=rng.randrange(1000))
        for _ in range(3):
            failed = rng.random() < 1 / 12
            took = rng.randrange(500, floor) if failed else floor + rng.randrange(4000)
            yield {"id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
                   "station": station, "host": "pc-" + station, "tool_version": "1.0.0",
                   "unit": unit, "serial": unit, "port": "1-1", "product": "7b16",
                   "image": "built-in variant", "image_bytes": 229376,
                   "image_sha256": "a" * 64, "stand_in": False,
                   "started_at": made_up_line.utc(start),
                   "ended_at": made_up_line.utc(start + datetime.timedelta(milliseconds=took)),
                   "blocks_written": blocks // 2 if failed else blocks, "blocks": blocks,
                   "resumes": 0, "outcome": "failed" if failed else "updated",
                   "reason": "write-failed" if failed else None, "exit": 1 if failed else 0,
                   "pid": 1000, "process_start": "boot/1"}
            n += 1
            if not failed or n == count:
                break
            start += datetime.timedelta(minutes=2)
        i += 1


def row(r, pg):
    values = [r[c] for c in COLUMNS]
    values[COLUMNS.index("stand_in")] = ("t" if r["stand_in"] else "f") if pg else int(r["stand_in"])
    return values


def make_schema(lumo, target):
    subprocess.run([lumo, "records", "--records", target, "--limit", "1"], check=True,
                   capture_output=True)


def fill_sqlite(lumo, path, count, made=None):
    make_schema(lumo, path)
    db = sqlite3.connect(path)
    with db:
        db.executemany("INSERT INTO records (%s) VALUES (%s)" % (
            ", ".join('"exit"' if c == "exit" else c for c in COLUMNS),
            ", ".join("?" * len(COLUMNS))), (row(r, False) for r in (made or records)(count)))
    db.close()


def fill_journal(path, count):
    with open(path, "w") as f:
        for r in records(count):
            f.write(json.dumps(dict(r, outcome="running", reason=None, exit=None,
                                    ended_at=None), separators=(",", ":")) + "\n")
            f.write(json.dumps(r, separators=(",", ":")) + "\n")


def fill_postgresql(lumo, url, work, count, made=None):
    make_schema(lumo, url)
    data = os.path.join(work, "rows.csv")
    with open(data, "w", newline="") as f:
        out = csv.writer(f)
        for r in (made or records)(count):
            out.writerow(["" if v is None else v for v in row(r, True)])
    columns = ", ".join('"exit"' if c == "exit" else c for c in COLUMNS)
    subprocess.run(["psql", url, "-qc", "\\copy records (%s) FROM '%s' WITH (FORMAT csv)"
                    % (columns, data)], check=True)
    # As autovacuum leaves a line's table: the first read after a bulk load would otherwise
    # pay for marking every row visible.
    subprocess.run(["psql", url, "-qc", "VACUUM ANALYZE records"], check=True)


def measure(lumo, target, out, wine=None):
    """Seconds and peak resident memory (MiB) of one report, and the file's size (KiB)."""
    command = [lumo, "records", "--records", target, "--report", out]
    if wine:
        command = ["bash", os.path.join(HERE, "..", "scripts", "wine-prefix.sh"), "run", wine,
                   "--", lumo, "records", "--records", target, "--report", "Z:" +
                   out.replace("/", "\\"), "--odbc-driver", "PostgreSQL Unicode"]
    return measured(command, out, "the report")


def measured(command, out, what):
    """Seconds and peak resident memory (MiB) of `command`, and the size (KiB) of the file
    `out` it writes; ends the script when the command fails."""
    start = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=dict(os.environ, WINE_RUN_TIMEOUT="900"))
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(what + " failed: " + proc.stderr.read().decode())
    return seconds, usage.ru_maxrss / 1024.0, os.path.getsize(out) / 1024.0


def print_results(title, results, size_label):
    """The figures, a row per store and size."""
    print(title)
    print("%-12s %10s %9s %13s %11s" % ("store", "records", "seconds", "peak RSS MiB",
                                         size_label))
    for store, count, seconds, rss, size in results:
        print("%-12s %10d %9.2f %13.1f %11.1f" % (store, count, seconds, rss, size))


@contextlib.contextmanager
def cluster(work):
    """A throwaway PostgreSQL cluster in `work`, also on a TCP port (ODBC under Wine reaches
    it so): its URL (database postgres) and the port."""
    folder = os.path.join(work, "pg")
    port = free_port()
    server_env = dict(os.environ, LUMO_PG_TCP_PORT=str(port))
    for step in ("init", "start"):
        done = subprocess.run([CLUSTER, step, folder], capture_output=True, text=True,
                              env=server_env)
        if done.returncode != 0:
            sys.exit("cannot %s a PostgreSQL cluster: %s" % (step, done.stdout.strip()))
    try:
        base = subprocess.run([CLUSTER, "url", folder], capture_output=True,
                              text=True).stdout.strip() + "&port=%d" % port
        yield base, port
    finally:
        subprocess.run([CLUSTER, "stop", folder], capture_output=True, env=server_env)


def new_database(base, name):
    """Makes database `name` on the cluster of `base`; its URL."""
    subprocess.run(["psql", base, "-qc", "CREATE DATABASE " + name], check=True)
    return base.replace("/postgres?", "/%s?" % name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--sqlite", type=int, nargs="*", default=[10000, 100000, 1000000])
    parser.add_argument("--journal", type=int, nargs="*", default=[100000])
    parser.add_argument("--postgresql", type=int, nargs="*", default=[100000])
    parser.add_argument("--wide", type=int, nargs="*", default=[300000])
    parser.add_argument("--odbc", type=int, nargs="*", default=[])
    parser.add_argument("--win64", help="the Windows x86_64 build, for --odbc")
    args = parser.parse_args()
    exe = prefix = None
    if args.odbc:
        win64 = os.path.abspath(args.win64 or os.path.join(args.build, "..", "win64"))
        exe = os.path.join(win64, "cli", "win32", "lumo-flash.exe")
        prefix = os.path.join(win64, "wineprefix")
        if not os.path.exists(exe) or not os.path.isdir(prefix):
            sys.exit("no %s or no %s: build lumo_flash for Windows and make its prefix "
                     "(scripts/wine-prefix.sh) first" % (exe, prefix))
    lumo = os.path.join(os.path.abspath(args.build), "cli", "linux", "lumo-flash")
    if not os.access(lumo, os.X_OK):
        sys.exit("no %s: build the lumo_flash target first" % lumo)

    results = []
    with tempfile.TemporaryDirectory(prefix="lumo-report-bench-") as work:
        os.chmod(work, 0o711)  # the server's user (nobody, under root) reaches its folder
        for count in args.sqlite:
            db = os.path.join(work, "line-%d.db" % count)
            fill_sqlite(lumo, db, count)
            results.append(("SQLite", count) + measure(lumo, db, db + ".html"))
            os.remove(db)
        for count in args.wide:
            db = os.path.join(work, "wide-%d.db" % count)
            fill_sqlite(lumo, db, count, wide_records)
            results.append(("SQLite wide", count) + measure(lumo, db, db + ".html"))
            os.remove(db)
        for count in args.journal:
            journal = os.path.join(work, "line-%d.jsonl" % count)
            fill_journal(journal, count)
            results.append(("journal", count) + measure(lumo, journal, journal + ".html"))
            os.remove(journal)
        if args.postgresql or args.odbc:
            with cluster(work) as (base, port):
                for count in args.postgresql:
                    url = new_database(base, "line_%d" % count)
                    fill_postgresql(lumo, url, work, count)
                    results.append(("PostgreSQL", count) +
                                    measure(lumo, url, os.path.join(work, "line.html")))
                for count in args.odbc:
                    name = "odbc_%d" % count
                    fill_postgresql(lumo, new_database(base, name), work, count)
                    url = "postgresql://lumo@127.0.0.1:%d/%s" % (port, name)
                    results.append(("ODBC", count) +
                                    measure(exe, url, os.path.join(work, name + ".html"),
                                            prefix))

    print_results("records --report over a made-up line (3 stations, %d days); wide: %d "
                  "stations, %d days" % (len(DAYS), WIDE_STATIONS, WIDE_DAYS), results,
                  "report KiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
