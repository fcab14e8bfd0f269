#!/usr/bin/env python3
"""End to end: lumo-flash.exe under wine64 keeps a line's records in PostgreSQL through ODBC.

    records_odbc_e2e.py EMULATOR PREFIX LUMO_FLASH_EXE

Wine's odbc32 hands every call to the host's unixODBC, which loads Debian's odbc-postgresql
driver ("PostgreSQL Unicode"); a throwaway cluster (tests/records/pg_cluster.sh) listens on
127.0.0.1. The target carries a password, which must appear in nothing the program prints or
writes. The program runs in a copy of PREFIX whose %LOCALAPPDATA%\\lumo-tool is a folder of this
test's, so that the outbox journal outlives each run's own prefix.

- Two units, one run each: both recorded in the database.
- The server out of reach: two more units updated byte for byte, their records queued; for
  the first every process of the server is stopped (SIGSTOP, a frozen host: the login gets no
  answer), for the second it is shut down.

(One unit per run: under Wine, `--all` may look while Wine's HID bus has listed only one.)
- The server back: one `records --sync`, then four records, each once, all updated.
- `records --summary` and `records --json` read the database.
- A driver that is not installed: exit 3 with one line saying so.

Exit 77 when the driver or a cluster is not there.
"""
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CLUSTER = os.path.join(HERE, "..", "..", "records", "pg_cluster.sh")
WINE_PREFIX = os.path.join(HERE, "..", "..", "..", "scripts", "wine-prefix.sh")
sys.path.insert(0, os.path.join(HERE, "..", "..", "records"))
from records_check import verdict  # noqa: E402

SECRET = "pw-S3CRET;x"
# The host's driver, by the name Debian gives it: named on every command, since a 64-bit
# lumo-flash.exe looks for psqlODBC's 64-bit name by default.
DRIVER = ["--odbc-driver", "PostgreSQL Unicode"]
FIRST = {"M8V-000601": "1-2", "M8V-000602": "1-3"}
LATER = {"M8V-000603": "1-4", "M8V-000604": "1-5"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    emulator, template, program = sys.argv[1:4]
    with open("/etc/odbcinst.ini", encoding="utf-8", errors="replace") as f:
        if "[PostgreSQL Unicode]" not in f.read():
            print("records_odbc_e2e: skipped: no PostgreSQL Unicode ODBC driver "
                  "(scripts/install-deps.sh installs odbc-postgresql)")
            return 77
    port = free_port()
    server_env = dict(os.environ, LUMO_PG_TCP_PORT=str(port))
    problems = []
    outputs = []

    def pg(command, folder):
        return subprocess.run(["bash", CLUSTER, command, folder], capture_output=True, text=True,
                              env=server_env)

    def psql(folder, sql):
        done = subprocess.run(["psql", f"postgresql://lumo@127.0.0.1:{port}/postgres", "-Atc", sql],
                              capture_output=True, text=True, env=server_env, timeout=60)
        return done.stdout.split()

    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        cluster = os.path.join(work, "pg")
        for step in ("init", "start"):
            done = pg(step, cluster)
            if done.returncode != 0:
                print(f"records_odbc_e2e: skipped: {done.stdout.strip()}")
                return 77
        data = os.path.join(work, "data")
        os.makedirs(data)
        prefix = os.path.join(work, "prefix")
        subprocess.run(["cp", "-al", os.path.realpath(template), prefix], check=True)
        local = [d for d in glob.glob(os.path.join(prefix, "drive_c/users/*/AppData/Local"))
                 if "/Public/" not in d]
        # The shared prefix may hold the records other tests' programs kept there: this
        # test's copy gets a folder of the test's own in their place (the copy is of links,
        # so the folder is taken away, not emptied).
        ours = os.path.join(local[0], "lumo-tool")
        if os.path.lexists(ours):
            if os.path.isdir(ours) and not os.path.islink(ours):
                shutil.rmtree(ours)
            else:
                os.remove(ours)
        os.symlink(data, ours)
        url = f"postgresql://lumo:{SECRET.replace(';', '%3B')}@127.0.0.1:{port}/postgres"

        def flash(args, unit=None, label=""):
            command = ["bash", WINE_PREFIX, "run", prefix, "--", program] + args
            if unit:
                command = [emulator, "--product", "7b16", "--expect", "delivered", "--timeout",
                           "150", "--scenario", f"device at {unit[1]} serial {unit[0]}",
                           "--"] + command
            done = subprocess.run(command, capture_output=True, text=True, timeout=240)
            print(f"--- {label} (exit {done.returncode})\n{done.stdout}{done.stderr}", flush=True)
            outputs.append(done.stdout + done.stderr)
            return done

        try:
            run = ["--wait", "20", "--allow-stand-in", "--records", url] + DRIVER
            for unit in FIRST.items():
                done = flash(run, unit, f"{unit[0]}, the server up")
                if done.returncode != 0:
                    problems.append(f"{unit[0]} with the server up: exit {done.returncode}")
            units = psql(cluster, "SELECT unit FROM records ORDER BY unit")
            if units != sorted(FIRST):
                problems.append(f"with the server up the database holds {units}")

            for unit, away in zip(LATER.items(), ("pause", "stop")):
                pg(away, cluster)
                done = flash(run, unit, f"{unit[0]}, the server away ({away})")
                if away == "pause":
                    pg("resume", cluster)
                if done.returncode != 0:
                    problems.append(f"{unit[0]} with the server away: exit {done.returncode}")
                if "queued" not in done.stderr:
                    problems.append(f"{unit[0]}: no line said that its record was queued")
            if pg("start", cluster).returncode != 0:
                problems.append("the server did not start again")

            done = flash(["records", "--sync", "--records", url] + DRIVER, None,
                         "records --sync")
            if done.returncode != 0 or "Delivered 2 queued records" not in done.stdout:
                problems.append(f"records --sync: exit {done.returncode}")
            rows = psql(cluster, "SELECT unit || ':' || outcome || ':' || count(*) OVER "
                                 "(PARTITION BY id) FROM records ORDER BY unit")
            wanted = [f"{u}:updated:1" for u in sorted({**FIRST, **LATER})]
            if rows != wanted:
                problems.append(f"the database holds {rows}, expected {wanted}")

            done = flash(["records", "--summary", "--records", url] + DRIVER, None,
                         "records --summary")
            if done.returncode != 0 or " 4 " not in done.stdout:
                problems.append(f"records --summary: exit {done.returncode}")
            done = flash(["records", "--json", "--limit", "0", "--records", url] + DRIVER,
                         None, "records --json")
            read = sorted(json.loads(l)["unit"] for l in done.stdout.splitlines() if l.strip())
            if read != sorted({**FIRST, **LATER}):
                problems.append(f"records --json read {read}")

            done = flash(["--all", "--wait", "1", "--allow-stand-in", "--records", url,
                          "--odbc-driver", "No Such Driver"], None, "a driver not installed")
            if done.returncode != 3 or "is not installed" not in done.stderr:
                problems.append(f"a driver not installed: exit {done.returncode}")
        finally:
            pg("resume", cluster)
            pg("stop", cluster)
        for name in glob.glob(os.path.join(data, "*")):
            with open(name, encoding="utf-8", errors="replace") as f:
                outputs.append(f.read())
    for needle in (SECRET, "S3CRET"):
        if any(needle in text for text in outputs):
            problems.append(f"the password ({needle}) appears in an output or a file")
    return verdict("records_odbc_e2e", problems)


if __name__ == "__main__":
    sys.exit(main())
