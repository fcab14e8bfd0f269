#!/usr/bin/env python3
"""Runs lumo-flash with its SQLite records held by another writer for a while.

    hold_records_lock.py DB SECONDS -- LUMO_FLASH [ARG]...

Makes the records database DB (`records --init`), takes its write lock, runs LUMO_FLASH ARG...
--records DB on this terminal, lets the lock go SECONDS after that start, and ends with the
program's exit status. Meanwhile each record waits on the lock (SQLite's busy timeout) and then
fails, so the records' writer thread says so while the program runs: a notice from another
thread, for the live view's tests. The database is in WAL mode: reading it, as the program does
at its start, is not held.
"""
import sqlite3
import subprocess
import sys
import threading


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    db, seconds, command = argv[0], float(argv[1]), argv[3:]
    subprocess.run([command[0], "records", "--init", "--records", db], check=True,
                   stdout=subprocess.DEVNULL)
    lock = sqlite3.connect(db, isolation_level=None, check_same_thread=False)
    lock.execute("BEGIN EXCLUSIVE")
    release = threading.Timer(seconds, lock.execute, ["COMMIT"])
    release.start()
    try:
        return subprocess.run(command + ["--records", db]).returncode
    finally:
        release.cancel()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
