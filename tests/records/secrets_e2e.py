#!/usr/bin/env python3
"""End to end: a password in the records target never reaches lumo-flash's output or files.

    secrets_e2e.py EMULATOR LUMO_FLASH

The target is a PostgreSQL database on 127.0.0.1 at a port where nothing listens, so every
record goes to the outbox. The password is given in each form a target can hold it: the URI's
user part, ?password= beside a user part, password= after sslpassword=, and a keyword/value
connection string; a malformed target holds one too. For each, one unit is updated under the
emulated device, and the records command is run on the same target (--sync, a listing,
--import). Checked: no password in any standard output or error, nor in any file under the
data folder ($XDG_DATA_HOME); the outbox is for its owner only and holds one queue, under the
database's name, for every spelling.

Then, where a PostgreSQL server can be started, one is started on that port, and
`records --sync` with yet another spelling of the target delivers every queued record once.
"""
import json
import os
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLUSTER = os.path.join(HERE, "pg_cluster.sh")
BLOCK = 56


def free_port():
    """A port on 127.0.0.1 where nothing listens: taken from the system, then let go."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def forms(port):
    """(name, target, password) for each place a target can hold a password."""
    host = f"127.0.0.1:{port}"
    return [
        ("user part", f"postgresql://lumo:PwUserPart91@{host}/postgres", "PwUserPart91"),
        ("?password= with a user part",
         f"postgresql://lumo@{host}/postgres?sslmode=disable&password=PwQuery92", "PwQuery92"),
        ("password= after sslpassword=",
         f"postgresql://lumo@{host}/postgres?sslpassword=PwSsl93&password=PwAfter94",
         "PwAfter94"),
        ("keyword/value",
         f"host=127.0.0.1 port={port} user=lumo dbname=postgres password='PwKeyword 95'",
         "PwKeyword"),
        ("postgres:// with ?user=",
         f"postgres://127.0.0.1:{port}/postgres?user=lumo&password=PwScheme96", "PwScheme96"),
    ]


def run(command, env, timeout=120):
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout)


def files_under(folder):
    for root, _, names in os.walk(folder):
        for name in names:
            yield os.path.join(root, name)


def start_server(work, port):
    """A cluster of the test's own on 127.0.0.1:port, trusting every login; None, or why not."""
    cluster = os.path.join(work, "pg")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "UMOCKDEV"))}
    init = subprocess.run(["bash", CLUSTER, "init", cluster], capture_output=True, text=True,
                          env=env)
    if init.returncode != 0:
        return None, init.stdout.strip()
    binary = os.environ.get("LUMO_PG_BIN", "/usr/lib/postgresql/15/bin")
    command = [os.path.join(binary, "pg_ctl"), "-D", os.path.join(cluster, "data"), "-l",
               os.path.join(cluster, "server.log"), "-w", "-t", "30", "-o",
               f"-k {cluster} -c listen_addresses=127.0.0.1 -p {port} -c fsync=off", "start"]
    if os.getuid() == 0:
        command = ["runuser", "-u", "nobody", "--"] + command
    started = subprocess.run(command, capture_output=True, text=True, env=env)
    if started.returncode != 0:
        return None, "cannot start the PostgreSQL server: " + started.stderr.strip()
    stop = command[:-1] + ["-m", "fast", "stop"]
    return (lambda: subprocess.run(stop, capture_output=True, env=env)), ""


def main():
    emulator, program = sys.argv[1], sys.argv[2]
    problems = []
    outputs = []  # (what, text) of everything lumo-flash printed
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        data = os.path.join(work, "data")
        env = dict(os.environ, XDG_DATA_HOME=data, LUMO_LOCK_DIR=os.path.join(work, "locks"))
        for name in ("PGPASSWORD", "PGPASSFILE", "LUMO_RECORDS"):
            env.pop(name, None)
        env["PGPASSFILE"] = os.path.join(work, "no-pgpass")
        os.makedirs(env["LUMO_LOCK_DIR"])
        image = os.path.join(work, "small.bin")
        with open(image, "wb") as f:
            f.write(bytes((i * 7 + 3) % 251 for i in range(BLOCK * 24)))
        journal = os.path.join(work, "import.jsonl")
        with open(journal, "w") as f:
            f.write("")
        port = free_port()
        targets = forms(port)

        for index, (name, target, _) in enumerate(targets):
            serial = f"M8V-0004{index:02d}"
            cmd = [emulator, "--product", "7b16", "--image", image, "--expect", "delivered",
                   "--timeout", "60", "--scenario", f"device at 1-2 serial {serial}",
                   "--transcript", os.path.join(work, f"transcript-{index}.txt"), "--",
                   program, "--allow-stand-in", "--image", image, "--product", "7b16",
                   "--records", target]
            done = run(cmd, env)
            outputs.append((f"update, {name}", done.stdout + done.stderr))
            if done.returncode != 0:
                problems.append(f"update with the password in the {name}: exit "
                                f"{done.returncode}: {done.stderr.strip()[-400:]}")
            for args, want in ((["records", "--sync"], 1), (["records"], 3),
                               (["records", "--import", journal], 3)):
                done = run([program] + args + ["--records", target], env)
                outputs.append((f"{' '.join(args)}, {name}", done.stdout + done.stderr))
                if done.returncode != want:
                    problems.append(f"{' '.join(args)} with the password in the {name}: exit "
                                    f"{done.returncode}, expected {want}")

        malformed = f"postgresql://lumo:PwMalformed97%zz@127.0.0.1:{port}/postgres"
        done = run([program, "--allow-stand-in", "--records", malformed], env)
        outputs.append(("malformed target", done.stdout + done.stderr))
        if done.returncode != 3:
            problems.append(f"a malformed target: exit {done.returncode}, expected 3")
        passwords = [p for _, _, p in targets] + ["PwSsl93", "PwMalformed97"]

        for what, text in outputs:
            print(f"secrets_e2e: --- {what}\n{text.rstrip()}")
            for password in passwords:
                if password in text:
                    problems.append(f"{what}: the output holds a password ({password})")
        written = list(files_under(data))
        print(f"secrets_e2e: files under the data folder: "
              f"{sorted(os.path.relpath(p, data) for p in written)}")
        for path in written:
            with open(path, "rb") as f:
                content = f.read()
            for password in passwords:
                if password.encode() in content:
                    problems.append(f"{os.path.relpath(path, data)} holds a password ({password})")

        outbox = os.path.join(data, "lumo-tool", "outbox.db")
        if not os.path.exists(outbox):
            problems.append("no outbox was made")
        else:
            mode = stat.S_IMODE(os.stat(outbox).st_mode)
            if mode != 0o600:
                problems.append(f"the outbox has mode {mode:o}, not 600")
            with sqlite3.connect(outbox) as db:
                keys = [r[0] for r in db.execute("SELECT DISTINCT target FROM outbox")]
                queued = db.execute("SELECT count(DISTINCT id) FROM outbox").fetchone()[0]
            print(f"secrets_e2e: the outbox holds {queued} records under {keys}")
            if keys != [f"postgresql://lumo@127.0.0.1:{port}/postgres"]:
                problems.append(f"the outbox's queues: {keys}, expected one")
            if queued != len(targets):
                problems.append(f"{queued} records queued, expected {len(targets)}")

        # The server comes: another spelling of the target delivers them all, once.
        stop, why = start_server(work, port)
        if not stop:
            print(f"secrets_e2e: delivery not tried: {why}")
        else:
            try:
                spelling = f"postgres://lumo@127.0.0.1:0{port}/postgres?application_name=sync"
                done = run([program, "records", "--sync", "--records", spelling], env)
                print(f"secrets_e2e: --sync: {done.stdout.strip()} {done.stderr.strip()}")
                if done.returncode != 0:
                    problems.append(f"records --sync with another spelling: exit "
                                    f"{done.returncode}: {done.stderr.strip()}")
                read = run([program, "records", "--json", "--limit", "0", "--records",
                            f"host=127.0.0.1 port={port} dbname=postgres user=lumo"], env)
                rows = [json.loads(l) for l in read.stdout.splitlines() if l.strip()]
                serials = sorted(r["serial"] for r in rows)
                print(f"secrets_e2e: records in the database: {serials}")
                if serials != [f"M8V-0004{i:02d}" for i in range(len(targets))]:
                    problems.append(f"the database holds {serials}, one of each unit expected")
                with sqlite3.connect(outbox) as db:
                    left = db.execute("SELECT count(*) FROM outbox").fetchone()[0]
                if left:
                    problems.append(f"{left} rows left in the outbox after --sync")
            finally:
                stop()

    for p in problems:
        print("secrets_e2e: FAIL " + p)
    print(f"secrets_e2e: {'ok' if not problems else 'failed'}")
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
