#!/usr/bin/env python3
"""End to end: a target's TLS settings reach the connection, on Linux (libpq) and under wine64
(ODBC: Wine's odbc32, the host's unixODBC and Debian's odbc-postgresql).

    records_tls_e2e.py LUMO_FLASH [--wine PREFIX]

A throwaway cluster (tests/records/pg_cluster.sh) on 127.0.0.1 takes connections over TLS only
(pg_hba: hostssl), with a certificate this test makes for "localhost", signed by a CA of its
own. Each case runs `lumo-flash records --init` (one connect, then exit):

- sslmode=require: connects; the server's log says the connection was encrypted.
- sslmode=disable: the server turns it away (exit 3).
- sslmode=verify-full, the test's CA, host=localhost (hostaddr=127.0.0.1): connects.
- sslmode=verify-full, the test's CA, a host name the certificate is not for: refused (exit 3).
- sslmode=verify-full, no CA to verify with: refused (exit 3).
- A run with the certificate of another name is refused too (exit 3), before anything is
  queued.

Exit 77 when there is no cluster, openssl or (under Wine) the host's ODBC driver.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CLUSTER = os.path.join(HERE, "pg_cluster.sh")
WINE_PREFIX = os.path.join(HERE, "..", "..", "scripts", "wine-prefix.sh")
sys.path.insert(0, HERE)
from records_check import verdict  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificates(folder):
    """A CA and the server's certificate for localhost, signed by it."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=lumo test CA", "-keyout", "ca.key", "-out", "ca.crt")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(folder, "san.cnf"), "w", encoding="utf-8") as f:
        f.write("subjectAltName=DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.cnf", "-out", "server.crt")


def main():
    program = sys.argv[1]
    wine = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--wine" else None
    if not shutil.which("openssl"):
        print("records_tls_e2e: skipped: no openssl")
        return 77
    if wine:
        with open("/etc/odbcinst.ini", encoding="utf-8", errors="replace") as f:
            if "[PostgreSQL Unicode]" not in f.read():
                print("records_tls_e2e: skipped: no PostgreSQL Unicode ODBC driver")
                return 77
    port = free_port()
    server_env = dict(os.environ, LUMO_PG_TCP_PORT=str(port))
    problems = []

    def pg(command, folder):
        return subprocess.run(["bash", CLUSTER, command, folder], capture_output=True, text=True,
                              env=server_env)

    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        certs = os.path.join(work, "certs")
        os.makedirs(certs)
        make_certificates(certs)
        cluster = os.path.join(work, "pg")
        done = pg("init", cluster)
        if done.returncode != 0:
            print(f"records_tls_e2e: skipped: {done.stdout.strip()}")
            return 77
        data = os.path.join(cluster, "data")
        for name in ("server.crt", "server.key"):
            shutil.copy(os.path.join(certs, name), data)
            os.chmod(os.path.join(data, name), 0o600)
            if os.getuid() == 0:
                shutil.chown(os.path.join(data, name), "nobody")
        with open(os.path.join(data, "postgresql.conf"), "a", encoding="utf-8") as f:
            f.write("ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n"
                    "log_connections = on\n")
        with open(os.path.join(data, "pg_hba.conf"), "w", encoding="utf-8") as f:
            f.write("local all all trust\n"
                    "hostssl all all 127.0.0.1/32 trust\n"
                    "hostnossl all all 127.0.0.1/32 reject\n")
        done = pg("start", cluster)
        if done.returncode != 0:
            print(f"records_tls_e2e: skipped: {done.stdout.strip()}")
            return 77
        ca = os.path.join(certs, "ca.crt")
        home = os.path.join(work, "home")  # no ~/.postgresql/root.crt of the user's
        os.makedirs(home)
        log = os.path.join(cluster, "server.log")

        def records_init(query, label, args=("records", "--init")):
            url = f"postgresql://lumo@127.0.0.1:{port}/postgres?{query}"
            args = list(args) + ["--records", url]
            if wine:
                command = ["bash", WINE_PREFIX, "run", wine, "--", program] + args + [
                    "--odbc-driver", "PostgreSQL Unicode"]
            else:
                command = [program] + args
            done = subprocess.run(command, capture_output=True, text=True, timeout=180,
                                  env=dict(os.environ, HOME=home, PGSSLROOTCERT="",
                                           XDG_DATA_HOME=os.path.join(home, "data")))
            print(f"--- {label} (exit {done.returncode})\n{done.stdout}{done.stderr}",
                  flush=True)
            return done

        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                seen = len(f.read())
            done = records_init("sslmode=require&application_name=lumo-tls-require", "require")
            if done.returncode != 0:
                problems.append(f"sslmode=require: exit {done.returncode}")
            with open(log, encoding="utf-8", errors="replace") as f:
                logged = f.read()[seen:]
            authorized = [l for l in logged.splitlines() if "connection authorized" in l]
            if not authorized or not all("SSL enabled" in l for l in authorized):
                problems.append(f"sslmode=require: the server logged {authorized}, not a "
                                "connection over TLS")

            done = records_init("sslmode=disable", "disable")
            if done.returncode != 3:
                problems.append(f"sslmode=disable against a TLS-only server: exit "
                                f"{done.returncode}, expected 3")

            done = records_init(f"host=localhost&hostaddr=127.0.0.1&sslmode=verify-full"
                                f"&sslrootcert={ca}", "verify-full, the certificate's name")
            if done.returncode != 0:
                problems.append(f"verify-full against the certificate's own name: exit "
                                f"{done.returncode}")

            done = records_init(f"host=other.example&hostaddr=127.0.0.1&sslmode=verify-full"
                                f"&sslrootcert={ca}", "verify-full, another name")
            if done.returncode != 3 or "other.example" not in done.stderr:
                problems.append(f"verify-full against a certificate of another name: exit "
                                f"{done.returncode}, expected 3 with a line naming the host")

            # A run refuses it before anything is written, rather than queue its records for a
            # server it will never accept.
            done = records_init(f"host=other.example&hostaddr=127.0.0.1&sslmode=verify-full"
                                f"&sslrootcert={ca}", "a run, verify-full, another name",
                                ("--all", "--wait", "1", "--allow-stand-in"))
            if done.returncode != 3 or "queued" in done.stderr:
                problems.append(f"a run with verify-full against a certificate of another "
                                f"name: exit {done.returncode}, expected 3 and nothing "
                                "queued")

            done = records_init("sslmode=verify-full", "verify-full, no CA")
            if done.returncode != 3:
                problems.append(f"verify-full without a CA: exit {done.returncode}, expected 3")
        finally:
            pg("stop", cluster)
    return verdict("records_tls_e2e", problems)


if __name__ == "__main__":
    sys.exit(main())
