#!/usr/bin/env python3
"""End to end: lumo-flash.exe under wine64 has the line's PostgreSQL sum the report's figures
through ODBC, and its report is the one its own journal gives for the same records.

    records_odbc_report_e2e.py PREFIX LUMO_FLASH_EXE

A made-up line (tests/records/made_up_line.py) goes into a journal and, by `records --import`,
into a throwaway cluster (tests/records/pg_cluster.sh) on 127.0.0.1. The reports of both,
whole and filtered (a station, an outcome, a time: each a parameter of the grouped queries),
are the same file but for the target line and the time made; so are their boards.

Exit 77 when the driver or a cluster is not there.
"""
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDS = os.path.join(HERE, "..", "..", "records")
CLUSTER = os.path.join(RECORDS, "pg_cluster.sh")
WINE_PREFIX = os.path.join(HERE, "..", "..", "..", "scripts", "wine-prefix.sh")
sys.path.insert(0, RECORDS)
import made_up_line  # noqa: E402
from records_check import verdict  # noqa: E402

DRIVER = ["--odbc-driver", "PostgreSQL Unicode"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def without(text, *markers):
    return "\n".join(l for l in text.split("\n") if not any(m in l for m in markers))


def main():
    prefix, program = sys.argv[1:3]
    with open("/etc/odbcinst.ini", encoding="utf-8", errors="replace") as f:
        if "[PostgreSQL Unicode]" not in f.read():
            print("records_odbc_report_e2e: skipped: no PostgreSQL Unicode ODBC driver")
            return 77
    port = free_port()
    env = dict(os.environ, LUMO_PG_TCP_PORT=str(port))
    problems = []

    def lumo(*args):
        command = ["bash", WINE_PREFIX, "run", prefix, "--", program, "records"] + list(args)
        done = subprocess.run(command, capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, WINE_RUN_TIMEOUT="280"))
        if done.returncode != 0:
            problems.append("records %s: exit %d: %s" % (" ".join(args[:3]), done.returncode,
                                                         done.stderr.strip()))
        return done

    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        cluster = os.path.join(work, "pg")
        for step in ("init", "start"):
            done = subprocess.run(["bash", CLUSTER, step, cluster], capture_output=True,
                                  text=True, env=env)
            if done.returncode != 0:
                print(f"records_odbc_report_e2e: skipped: {done.stdout.strip()}")
                return 77
        try:
            journal = os.path.join(work, "line.jsonl")
            with open(journal, "w", encoding="utf-8") as f:
                f.write("\n".join(made_up_line.journal_lines(made_up_line.make_line(300))) + "\n")
            url = f"postgresql://lumo@127.0.0.1:{port}/postgres"
            lumo("--records", url, "--import", windows_path(journal), *DRIVER)
            for name, filters in (("whole", []),
                                  ("filtered", ["--station", "line-2", "--outcome", "failed",
                                                "--since", "2026-12-08T09:30:00.000Z"])):
                pages = {}
                for store, target in (("journal", windows_path(journal)), ("odbc", url)):
                    page = os.path.join(work, f"{name}-{store}.html")
                    lumo("--records", target, "--report", windows_path(page), *filters, *DRIVER)
                    try:
                        with open(page, encoding="utf-8") as f:
                            pages[store] = without(f.read(), 'id="made-at"', "<dt>Records</dt>")
                    except OSError:
                        pages[store] = None
                if pages["odbc"] is None or pages["odbc"] != pages["journal"]:
                    problems.append(f"the {name} report through ODBC differs from the journal's")
            # The board of the whole line, written once: the same page from both stores but
            # for when it was read and from where.
            boards = {}
            for store, target in (("journal", windows_path(journal)), ("odbc", url)):
                page = os.path.join(work, f"board-{store}.html")
                lumo("--records", target, "--board", windows_path(page), "--every", "0",
                     "--since", "2026-12-07", *DRIVER)
                try:
                    with open(page, encoding="utf-8") as f:
                        boards[store] = without(f.read(), "data-read-at-ms", 'class="read"',
                                                'id="stale"')
                except OSError:
                    boards[store] = None
            if boards["odbc"] is None or boards["odbc"] != boards["journal"] or \
                    boards["odbc"].count('<section class="station') != len(made_up_line.STATIONS):
                differ = [pair for pair in zip((boards["odbc"] or "").split("\n"),
                                               (boards["journal"] or "").split("\n"))
                          if pair[0] != pair[1]]
                problems.append("the board through ODBC differs from the journal's, or does "
                                "not show every station: %r" % (differ[:2] or boards["odbc"]))
        finally:
            subprocess.run(["bash", CLUSTER, "stop", cluster], capture_output=True, env=env)
    return verdict("records_odbc_report_e2e", problems)


if __name__ == "__main__":
    sys.exit(main())
