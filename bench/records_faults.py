#!/usr/bin/env python3
"""The records under faults: what a station keeps, what it loses and how long it takes to end
when its store misbehaves. Not a test: it prints a table.

Each row is one station (a records_writer process handing in one finished attempt every
200 ms, as units come to a station) writing 20 records. After the fifth, the fault begins;
the station then hands in the rest and stops, and the fault is cleared. Then, for a database,
one `lumo-flash records --sync` delivers what is queued, and the rows are counted.

  refuses   the PostgreSQL server stopped hard: connections refused
  drops     every packet on the way dropped: the loopback of a network namespace of the
            script's own taken down under the open connection (needs root, else skipped)
  hangs     every process of the server stopped (SIGSTOP), then let go (SIGCONT)
  disk      the local store cannot be written: a journal on a small file system of its own
            that fills up (needs root, else skipped)
  killed    the station killed (SIGKILL) 50 ms after the fifth record, into a SQLite file;
            the next opener settles its rows

    python3 bench/records_faults.py BUILD_DIR       # needs -DLUMO_BUILD_BENCH=ON
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLUSTER = os.path.join(HERE, "..", "tests", "records", "pg_cluster.sh")
RECORDS, FAULT_AFTER, PACE_MS = 20, 5, 200
NETNS = "lumo-records-faults"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Line:
    """A cluster over TCP on 127.0.0.1, in a network namespace of its own when root."""

    def __init__(self, work):
        self.folder = os.path.join(work, "pg")
        self.port = free_port()
        self.netns = os.geteuid() == 0 and subprocess.run(
            ["ip", "netns", "add", NETNS], capture_output=True).returncode == 0
        if self.netns:
            self.run(["ip", "link", "set", "lo", "up"], check=True)
        for step in ("init", "start"):
            done = self.cluster(step)
            if done.returncode != 0:
                self.close()
                sys.exit(f"cannot {step} a PostgreSQL cluster: {done.stdout.strip()}")

    def prefix(self):
        return ["ip", "netns", "exec", NETNS] if self.netns else []

    def run(self, command, **kwargs):
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        return subprocess.run(self.prefix() + command, **kwargs)

    def cluster(self, command):
        env = dict(os.environ, LUMO_PG_TCP_PORT=str(self.port))
        return self.run(["bash", CLUSTER, command, self.folder], env=env)

    def url(self, database):
        return f"postgresql://lumo@127.0.0.1:{self.port}/{database}"

    def psql(self, database, sql):
        return self.run(["psql", self.url(database), "-Atc", sql]).stdout.strip()

    def close(self):
        self.cluster("stop")
        if self.netns:
            subprocess.run(["ip", "netns", "delete", NETNS], capture_output=True)


def station(command, begin, end):
    """Runs a paced records_writer; begin() after the fifth record, end() once it ended."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ended_after = None
    for line in proc.stdout:
        if line.startswith(f"handed {FAULT_AFTER}\n"):
            begin(proc)
        elif line.startswith("ended "):
            ended_after = float(line.split()[1])
    err = proc.stderr.read()
    proc.wait()
    end()
    return ended_after, err


def pg_row(line, work, writer, lumo_flash, name, begin, end):
    database = name
    line.psql("postgres", f"CREATE DATABASE {database}")
    url = line.url(database)
    data = os.path.join(work, name, "lumo-tool")
    os.makedirs(data)
    ended_after, err = station(
        line.prefix() + [writer, url, str(RECORDS), name, data, str(PACE_MS)], begin, end)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, name))
    line.run([lumo_flash, "records", "--sync", "--records", url], env=env)
    rows, ids, updated = (int(x) for x in line.psql(
        database, "SELECT count(*), count(DISTINCT id), "
                  "count(*) FILTER (WHERE outcome = 'updated') FROM records").split("|"))
    said = [l for l in err.splitlines() if l.strip()]
    return name, updated, RECORDS - ids, rows - ids, ended_after, said[-1] if said else ""


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/linux"
    writer = os.path.abspath(os.path.join(build, "bench", "linux", "lumo_records_writer"))
    lumo_flash = os.path.abspath(os.path.join(build, "cli", "linux", "lumo-flash"))
    for program in (writer, lumo_flash):
        if not os.access(program, os.X_OK):
            sys.exit(f"no {program}: configure with -DLUMO_BUILD_BENCH=ON and build it")
    rows = []
    with tempfile.TemporaryDirectory(prefix="lumo-faults-") as work:
        os.chmod(work, 0o711)  # the server's user (nobody, under root) reaches its folder
        line = Line(work)
        try:
            rows.append(pg_row(line, work, writer, lumo_flash, "refuses",
                               lambda p: line.cluster("crash"), lambda: line.cluster("start")))
            if line.netns:
                def drop(_):
                    line.run(["ip", "link", "set", "lo", "down"])

                def undrop():
                    line.run(["ip", "link", "set", "lo", "up"])
                rows.append(pg_row(line, work, writer, lumo_flash, "drops", drop, undrop))
            else:
                rows.append(("drops", None, None, None, None, "skipped: needs root"))
            rows.append(pg_row(line, work, writer, lumo_flash, "hangs",
                               lambda p: line.cluster("pause"), lambda: line.cluster("resume")))
        finally:
            line.close()

        # A journal on a file system that fills up after the fifth record.
        disk = os.path.join(work, "disk")
        os.makedirs(disk)
        if os.geteuid() == 0 and subprocess.run(
                ["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk]).returncode == 0:
            try:
                journal = os.path.join(disk, "records.jsonl")

                def fill(_):
                    subprocess.run(["dd", "if=/dev/zero", f"of={disk}/fill", "bs=4k"],
                                   capture_output=True)
                ended_after, err = station(
                    [writer, journal, str(RECORDS), "disk", work, str(PACE_MS)], fill,
                    lambda: None)
                with open(journal) as f:
                    kept = sum(1 for l in f if '"outcome":"updated"' in l)
            finally:
                subprocess.run(["umount", disk])
            said = [l for l in err.splitlines() if "could not" in l]
            rows.append(("disk", kept, None, None, ended_after,
                         said[-1] if said else err.strip()[-200:]))
        else:
            rows.append(("disk", None, None, None, None, "skipped: needs root"))

        # Killed mid-station into a SQLite file; the next reader settles what it left.
        db = os.path.join(work, "killed.db")
        station([writer, db, str(RECORDS), "killed", work, str(PACE_MS)],
                lambda p: (time.sleep(0.05), p.send_signal(signal.SIGKILL)), lambda: None)
        listed = subprocess.run([lumo_flash, "records", "--json", "--limit", "0", "--records", db],
                                capture_output=True, text=True)
        outcomes = [l.split('"outcome":"')[1].split('"')[0]
                    for l in listed.stdout.splitlines() if '"outcome":"' in l]
        rows.append(("killed", outcomes.count("updated"), None, None, None,
                     f"{len(outcomes)} rows: " + ", ".join(
                         f"{o} {outcomes.count(o)}" for o in sorted(set(outcomes)))))

    print(f"records under faults: {RECORDS} records per station, one every {PACE_MS} ms, the "
          f"fault from the {FAULT_AFTER}th on")
    print(f"{'fault':<8} {'updated rows':>12} {'lost':>5} {'twice':>6} {'ended after (s)':>16}  "
          f"last word")
    for name, updated, lost, twice, ended_after, said in rows:
        def show(v, fmt="{}"):
            return "-" if v is None else fmt.format(v)
        print(f"{name:<8} {show(updated):>12} {show(lost):>5} {show(twice):>6} "
              f"{show(ended_after, '{:.2f}'):>16}  {said}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
