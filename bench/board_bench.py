#!/usr/bin/env python3
"""The board's rewrite: the time, peak memory and page size of one `lumo-flash records --board
FILE --every 0` over a line of 10,000, 100,000 and 1,000,000 records in SQLite, and in
PostgreSQL (a throwaway cluster of its own, tests/records/pg_cluster.sh). The records end now:
ten stations, one attempt every 3.6 seconds across the line (8,000 in the board's 8 hours),
one in twelve failing. Not a test: it prints figures.

    python3 bench/board_bench.py BUILD_DIR [--sqlite 10000 100000 1000000]
                                           [--postgresql 100000 1000000]
"""
import argparse
import datetime
import os
import random
import subprocess
import sys
import tempfile
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "records"))
import made_up_line  # noqa: E402
import report_bench  # noqa: E402

STATIONS = 10
EVERY_S = 3.6


def line_until_now(count):
    """`count` attempts, the newest now, going back one every 3.6 s."""
    rng = random.Random(11)
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    blocks = made_up_line.IMAGES["built-in variant"][1]
    floor = made_up_line.floor_ms(blocks)
    for n in range(count):
        start = now - datetime.timedelta(seconds=EVERY_S * (count - n) + 60)
        failed = rng.random() < 1 / 12
        took = rng.randrange(500, floor) if failed else floor + rng.randrange(4000)
        station = "line-%02d" % (n % STATIONS)
        unit = "M8V-%08d" % n
        yield {"id": str(uuid.UUID(int=rng.getrandbits(128), version=4)), "station": station,
               "host": "pc-" + station, "tool_version": "1.0.0", "unit": unit, "serial": unit,
               "port": "1-%d" % (1 + n % 4), "product": "7b16", "image": "built-in variant",
               "image_bytes": 229376, "image_sha256": "a" * 64, "stand_in": False,
               "started_at": made_up_line.utc(start),
               "ended_at": made_up_line.utc(start + datetime.timedelta(milliseconds=took)),
               "blocks_written": blocks // 2 if failed else blocks, "blocks": blocks,
               "resumes": 0, "outcome": "failed" if failed else "updated",
               "reason": "write-failed" if failed else None, "exit": 1 if failed else 0,
               "pid": 1000, "process_start": "boot/1"}


def measure(lumo, target, out):
    """Seconds and peak resident memory (MiB) of one rewrite, and the page's size (KiB)."""
    return report_bench.measured([lumo, "records", "--records", target, "--board", out,
                                  "--every", "0"], out, "the board")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--sqlite", type=int, nargs="*", default=[10000, 100000, 1000000])
    parser.add_argument("--postgresql", type=int, nargs="*", default=[100000, 1000000])
    args = parser.parse_args()
    lumo = os.path.join(os.path.abspath(args.build), "cli", "linux", "lumo-flash")
    if not os.access(lumo, os.X_OK):
        sys.exit("no %s: build the lumo_flash target first" % lumo)
    results = []
    with tempfile.TemporaryDirectory(prefix="lumo-board-bench-") as work:
        os.chmod(work, 0o711)  # the server's user (nobody, under root) reaches its folder
        for count in args.sqlite:
            db = os.path.join(work, "line-%d.db" % count)
            report_bench.fill_sqlite(lumo, db, count, line_until_now)
            results.append(("SQLite", count) + measure(lumo, db, db + ".html"))
            os.remove(db)
        if args.postgresql:
            with report_bench.cluster(work) as (base, _):
                for count in args.postgresql:
                    url = report_bench.new_database(base, "board_%d" % count)
                    report_bench.fill_postgresql(lumo, url, work, count, line_until_now)
                    results.append(("PostgreSQL", count) +
                                    measure(lumo, url, os.path.join(work, "board.html")))
    report_bench.print_results("records --board --every 0 over a line of %d stations, one "
                               "attempt every %.1f s, ending now" % (STATIONS, EVERY_S),
                               results, "page KiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
