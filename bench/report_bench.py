#!/usr/bin/env python3
"""The records report's time and peak memory: `lumo-flash records --report` over a made-up
line (tests/records/made_up_line.py: three stations, two weeks) of 10,000, 100,000 and
1,000,000 records in SQLite, 100,000 in a journal, and 100,000 in PostgreSQL (a throwaway
cluster of its own, tests/records/pg_cluster.sh). Not a test: it prints figures.

    python3 bench/report_bench.py BUILD_DIR [--sqlite 10000 100000 1000000]
                                            [--journal 100000] [--postgresql 100000]
                                            [--odbc 300000 --win64 WIN64_BUILD_DIR]

--odbc has the Windows build's lumo-flash.exe, under wine64 in its build's prefix
(WIN64_BUILD_DIR/wineprefix), make the report from the same cluster through ODBC (Wine's
odbc32, the host's unixODBC and "PostgreSQL Unicode"); its peak memory is the largest of the
processes Wine runs it in.

The rows go straight into each store (SQLite in one transaction, PostgreSQL by COPY), after
lumo-flash has made the schema. Peak memory is the report process's maximum resident set.
"""
import argparse
import csv
import datetime
import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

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


def row(r, pg):
    values = [r[c] for c in COLUMNS]
    values[COLUMNS.index("stand_in")] = ("t" if r["stand_in"] else "f") if pg else int(r["stand_in"])
    return values


def make_schema(lumo, target):
    subprocess.run([lumo, "records", "--records", target, "--limit", "1"], check=True,
                   capture_output=True)


def fill_sqlite(lumo, path, count):
    make_schema(lumo, path)
    db = sqlite3.connect(path)
    with db:
        db.executemany("INSERT INTO records (%s) VALUES (%s)" % (
            ", ".join('"exit"' if c == "exit" else c for c in COLUMNS),
            ", ".join("?" * len(COLUMNS))), (row(r, False) for r in records(count)))
    db.close()


def fill_journal(path, count):
    with open(path, "w") as f:
        for r in records(count):
            f.write(json.dumps(dict(r, outcome="running", reason=None, exit=None,
                                    ended_at=None), separators=(",", ":")) + "\n")
            f.write(json.dumps(r, separators=(",", ":")) + "\n")


def fill_postgresql(lumo, url, work, count):
    make_schema(lumo, url)
    data = os.path.join(work, "rows.csv")
    with open(data, "w", newline="") as f:
        out = csv.writer(f)
        for r in records(count):
            out.writerow(["" if v is None else v for v in row(r, True)])
    columns = ", ".join('"exit"' if c == "exit" else c for c in COLUMNS)
    subprocess.run(["psql", url, "-qc", "\\copy records (%s) FROM '%s' WITH (FORMAT csv)"
                    % (columns, data)], check=True)


def measure(lumo, target, out, wine=None):
    """Seconds and peak resident memory (MiB) of one report, and the file's size (KiB)."""
    command = [lumo, "records", "--records", target, "--report", out]
    if wine:
        command = ["bash", os.path.join(HERE, "..", "scripts", "wine-prefix.sh"), "run", wine,
                   "--", lumo, "records", "--records", target, "--report", "Z:" +
                   out.replace("/", "\\"), "--odbc-driver", "PostgreSQL Unicode"]
    start = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=dict(os.environ, WINE_RUN_TIMEOUT="900"))
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("the report failed: " + proc.stderr.read().decode())
    return seconds, usage.ru_maxrss / 1024.0, os.path.getsize(out) / 1024.0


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
        for count in args.journal:
            journal = os.path.join(work, "line-%d.jsonl" % count)
            fill_journal(journal, count)
            results.append(("journal", count) + measure(lumo, journal, journal + ".html"))
            os.remove(journal)
        if args.postgresql or args.odbc:
            folder = os.path.join(work, "pg")
            # ODBC under Wine reaches the cluster over TCP.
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
                for count in args.postgresql:
                    name = "line_%d" % count
                    subprocess.run(["psql", base, "-qc", "CREATE DATABASE " + name], check=True)
                    url = base.replace("/postgres?", "/%s?" % name)
                    fill_postgresql(lumo, url, work, count)
                    results.append(("PostgreSQL", count) +
                                    measure(lumo, url, os.path.join(work, name + ".html")))
                for count in args.odbc:
                    name = "odbc_%d" % count
                    subprocess.run(["psql", base, "-qc", "CREATE DATABASE " + name], check=True)
                    fill_postgresql(lumo, base.replace("/postgres?", "/%s?" % name), work, count)
                    url = "postgresql://lumo@127.0.0.1:%d/%s" % (port, name)
                    results.append(("ODBC", count) +
                                    measure(exe, url, os.path.join(work, name + ".html"),
                                            prefix))
            finally:
                subprocess.run([CLUSTER, "stop", folder], capture_output=True, env=server_env)

    print("records --report over a made-up line (3 stations, %d days)" % len(DAYS))
    print("%-11s %10s %9s %13s %11s" % ("store", "records", "seconds", "peak RSS MiB",
                                         "report KiB"))
    for store, count, seconds, rss, size in results:
        print("%-11s %10d %9.2f %13.1f %11.0f" % (store, count, seconds, rss, size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
