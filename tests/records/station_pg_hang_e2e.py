#!/usr/bin/env python3
"""End to end: a station's records in PostgreSQL over TCP when the server hangs.

    station_pg_hang_e2e.py EMULATOR LUMO_FLASH

A throwaway cluster (pg_cluster.sh) listens on 127.0.0.1. Its owner makes the records schema
with `lumo-flash records --init`, and the station logs in as a role that may only read and
write rows, as a DBA hands one to a shop-floor PC.

- A Ctrl-C at start, while every process of the server is stopped (SIGSTOP): lumo-flash ends
  on its own, though its one connect gets no answer.
- A station of four units, one after another, on ports 1-2 to 1-5. Once the second unit's
  result is out, every process of the server is stopped; the next two units stream, and a
  Ctrl-C after the fourth result ends the station. Then the server goes on (SIGCONT), one
  `records --sync` delivers the outbox, and the database holds exactly one record per unit,
  updated, with its serial and port.

Checked besides: every unit delivered byte for byte (the emulator's verdict). How long the
station took to end after its Ctrl-C, and the Ctrl-C at start, are printed, not judged; a
lumo-flash that waits on the server without bound fails by the test's own time limit. Exit
77 when no cluster can be started.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

from records_check import check_one_record_per_unit, verdict

HERE = os.path.dirname(os.path.abspath(__file__))
CLUSTER = os.path.join(HERE, "pg_cluster.sh")
UNITS = {"M8V-000401": "1-2", "M8V-000402": "1-3", "M8V-000403": "1-4", "M8V-000404": "1-5"}


def server_env(port):
    # The server and its tools run outside the emulated device's testbed.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "UMOCKDEV"))}
    env["LUMO_PG_TCP_PORT"] = str(port)
    return env


def pg(command, folder, port):
    return subprocess.run(["bash", CLUSTER, command, folder], capture_output=True, text=True,
                          env=server_env(port))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def child(cluster, port, command):
    """Inside the emulator: the station, the server stopped after the second result, Ctrl-C
    after the last, and how long the station took to end after it."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    results = 0
    interrupted = None
    for line in proc.stdout:
        sys.stdout.write(line)
        if '"event":"unit-result"' not in line:
            continue
        results += 1
        if results == 2:
            done = pg("pause", cluster, port)
            print(f"station_pg_hang_e2e: every server process stopped ({done.returncode})",
                  flush=True)
        if results == len(UNITS):
            interrupted = time.monotonic()
            proc.send_signal(signal.SIGINT)
    status = proc.wait()
    if interrupted is not None:
        print(f"station_pg_hang_e2e: the station ended {time.monotonic() - interrupted:.1f} s "
              f"after its Ctrl-C (exit {status})", flush=True)
    return status


def ctrl_c_at_start(program, url, env):
    """lumo-flash stopped by Ctrl-C while its connect to a hung server gets no answer."""
    started = time.monotonic()
    proc = subprocess.Popen([program, "--station", "--allow-stand-in", "--records", url], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        return "a Ctrl-C at start against a hung server did not end lumo-flash within 60 s"
    print(f"station_pg_hang_e2e: a Ctrl-C at start ended lumo-flash after "
          f"{time.monotonic() - started:.1f} s (exit {proc.returncode})")
    sys.stdout.write(out + err)
    return None


def main():
    if sys.argv[1] == "--child":
        return child(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    emulator, program = sys.argv[1], sys.argv[2]
    port = free_port()
    problems = []
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        cluster = os.path.join(work, "pg")
        for step in ("init", "start"):
            done = pg(step, cluster, port)
            if done.returncode != 0:
                print(f"station_pg_hang_e2e: skipped: {done.stdout.strip()}")
                return 77
        try:
            owner = f"postgresql://lumo@127.0.0.1:{port}/postgres"
            station = f"postgresql://station@127.0.0.1:{port}/postgres"
            env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"),
                       LUMO_LOCK_DIR=os.path.join(work, "locks"))
            os.makedirs(env["LUMO_LOCK_DIR"])
            init = subprocess.run([program, "records", "--init", "--records", owner], env=env,
                                  capture_output=True, text=True, timeout=60)
            sys.stdout.write(init.stdout + init.stderr)
            if init.returncode != 0:
                problems.append(f"records --init ended with {init.returncode}")
            grants = subprocess.run(
                ["psql", owner, "-v", "ON_ERROR_STOP=1", "-c",
                 "CREATE ROLE station LOGIN; "
                 "GRANT SELECT, INSERT, UPDATE ON records TO station; "
                 "GRANT SELECT ON lumo_schema TO station"],
                env=server_env(port), capture_output=True, text=True, timeout=60)
            if grants.returncode != 0:
                problems.append(f"the grants failed: {grants.stderr.strip()}")

            pg("pause", cluster, port)
            problem = ctrl_c_at_start(program, station, env)
            pg("resume", cluster, port)
            if problem:
                problems.append(problem)

            cmd = [emulator, "--product", "7b16", "--expect", "delivered", "--timeout", "200",
                   "--transcript", os.path.join(work, "transcript.txt"),
                   "--scenario", "device at 1-2 serial M8V-000401",
                   "--scenario", "unit b 7b16 at 1-3 serial M8V-000402",
                   "--scenario", "plug in unit b after 6000 ms",
                   "--scenario", "unit c 7b16 at 1-4 serial M8V-000403",
                   "--scenario", "plug in unit c after 12000 ms",
                   "--scenario", "unit d 7b16 at 1-5 serial M8V-000404",
                   "--scenario", "plug in unit d after 18000 ms",
                   "--scenario", "expect unit b delivered", "--scenario", "expect unit c delivered",
                   "--scenario", "expect unit d delivered",
                   "--", sys.executable, os.path.abspath(__file__), "--child", cluster, str(port),
                   program, "--station", "--json", "--allow-stand-in", "--records", station]
            run = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=280)
            sys.stdout.write(run.stdout + run.stderr)
            if run.returncode != 0:
                problems.append(f"the emulator's run ended with {run.returncode}")
        finally:
            pg("resume", cluster, port)
        sync = subprocess.run([program, "records", "--sync", "--records", station], env=env,
                              capture_output=True, text=True, timeout=60)
        sys.stdout.write(sync.stdout + sync.stderr)
        if sync.returncode != 0:
            problems.append(f"records --sync ended with {sync.returncode}")
        read = subprocess.run([program, "records", "--json", "--limit", "0", "--records", station],
                              env=env, capture_output=True, text=True, timeout=60)
        pg("stop", cluster, port)
    check_one_record_per_unit("station_pg_hang_e2e", read, UNITS, problems)
    return verdict("station_pg_hang_e2e", problems)

if __name__ == "__main__":
    sys.exit(main())
