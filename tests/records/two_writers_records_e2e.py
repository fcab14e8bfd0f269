#!/usr/bin/env python3
"""End to end: two lumo-flash at once, each updating its own unit, keep their records in one
SQLite file, and then in one journal.

    two_writers_records_e2e.py EMULATOR LUMO_FLASH

Under the emulated device, two units (1-2 and 1-3) are updated at the same time by two
lumo-flash processes (`--device 1-2` and `--device 1-3`) that share one records target. Checked
for each target: both units delivered byte for byte (the emulator's verdict), both processes
exit 0, and the target holds exactly two attempts, both updated, one per unit; in the journal
every line is a whole record.
"""
import json
import os
import subprocess
import sys
import tempfile

UNITS = {"1-2": "M8V-000501", "1-3": "M8V-000502"}


def child(target, program):
    """Inside the emulator: both lumo-flash at once."""
    runs = [subprocess.Popen([program, "--device", port, "--allow-stand-in", "--wait", "10",
                              "--json", "--records", target],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            for port in UNITS]
    status = 0
    for run in runs:
        out, _ = run.communicate(timeout=120)
        if run.returncode != 0:
            sys.stdout.write(out)
            print(f"two_writers_records_e2e: a lumo-flash ended with {run.returncode}")
            status = 1
    return status


def check(target, program, env):
    problems = []
    if target.endswith(".jsonl"):
        with open(target, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                try:
                    json.loads(line)
                except ValueError:
                    problems.append(f"journal line {number} is not whole: {line!r}")
    read = subprocess.run([program, "records", "--json", "--limit", "0", "--records", target],
                          env=env, capture_output=True, text=True, timeout=60)
    rows = [json.loads(l) for l in read.stdout.splitlines() if l.strip()]
    if read.returncode != 0:
        problems.append(f"records ended with {read.returncode}: {read.stderr.strip()}")
    if sorted((r["serial"], r["outcome"]) for r in rows) != sorted(
            (serial, "updated") for serial in UNITS.values()):
        problems.append(f"records {[(r['serial'], r['outcome']) for r in rows]}")
    return problems


def main():
    if sys.argv[1] == "--child":
        return child(sys.argv[2], sys.argv[3])
    emulator, program = sys.argv[1], sys.argv[2]
    problems = []
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"),
                   LUMO_LOCK_DIR=os.path.join(work, "locks"))
        os.makedirs(env["LUMO_LOCK_DIR"])
        for target in (os.path.join(work, "line.db"), os.path.join(work, "line.jsonl")):
            (first, a), (second, b) = UNITS.items()
            cmd = [emulator, "--product", "7b16", "--expect", "delivered", "--timeout", "150",
                   "--transcript", os.path.join(work, "transcript.txt"),
                   "--scenario", f"device at {first} serial {a}",
                   "--scenario", f"unit b 7b16 at {second} serial {b}",
                   "--scenario", "expect unit b delivered",
                   "--", sys.executable, os.path.abspath(__file__), "--child", target, program]
            run = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=200)
            name = os.path.basename(target)
            if run.returncode != 0:
                sys.stdout.write(run.stdout + run.stderr)
                problems.append(f"{name}: the emulator's run ended with {run.returncode}")
            problems += [f"{name}: {p}" for p in check(target, program, env)]
            print(f"two_writers_records_e2e: {name} checked")
    for p in problems:
        print("two_writers_records_e2e: FAIL " + p)
    print(f"two_writers_records_e2e: {'ok' if not problems else 'failed'}")
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
