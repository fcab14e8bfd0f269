#!/usr/bin/env python3
"""Runs a command with the Windows program's records in a journal of the test's own, then checks
what the journal holds.

    journal-check.py JOURNAL OUTCOME SERIAL SHA256 -- COMMAND...

LUMO_RECORDS names JOURNAL to the program (as Wine shows the file: Z: and backslashes). After
the command: the journal holds exactly one attempt, in its furthest state, with that outcome,
serial and image SHA-256, written whole (one JSON object per line). The command's exit status
is kept when it failed; else 1 when the journal is wrong.
"""
import json
import os
import subprocess
import sys


def main():
    split = sys.argv.index("--")
    journal, outcome, serial, sha256 = sys.argv[1:split]
    command = sys.argv[split + 1:]
    if os.path.exists(journal):
        os.remove(journal)
    env = dict(os.environ, LUMO_RECORDS="Z:" + os.path.abspath(journal).replace("/", "\\"))
    status = subprocess.run(command, env=env).returncode
    if status != 0:
        return status
    problems = []
    latest = {}
    try:
        with open(journal, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                try:
                    record = json.loads(line)
                except ValueError:
                    problems.append(f"line {number} is not whole: {line!r}")
                    continue
                latest[record["id"]] = record
    except OSError as e:
        problems.append(f"no journal: {e}")
    if len(latest) != 1:
        problems.append(f"{len(latest)} attempts in the journal, expected 1")
    for record in latest.values():
        print(f"journal-check: {record['unit']} {record['outcome']} {record['started_at']} to "
              f"{record['ended_at']}, {record['blocks_written']} of {record['blocks']} blocks")
        want = {"outcome": outcome, "serial": serial, "image_sha256": sha256}
        for key, value in want.items():
            if record.get(key) != value:
                problems.append(f"{key} is {record.get(key)!r}, expected {value!r}")
    for p in problems:
        print("journal-check: FAIL " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
