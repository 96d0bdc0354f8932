"""A PostgreSQL cluster of a test's own: Debian's server binaries, initdb in a folder of the
test, reachable only over a Unix socket in that folder, stopped by its process id.

    cluster = postgres.start(folder)       # .socket_dir .database .user .pid .url .dsn
    cluster.sql("SELECT 1")                # rows as lists of text (psql, no psycopg2 needed)
    cluster.stop()

start(folder, lifetime, owner=USER, superuser=ROLE, auth="trust", settings={}, database=DATABASE)
    A cluster run as the system user owner (when root), with settings as -c options to the
    server (such as hba_file), its superuser role superuser authenticated on the socket by auth
    (initdb's --auth), and database made, unless None.

PostgreSQL refuses to run as root; a test run as root runs the cluster as the system user
`nobody` (its folder given to it), which every Debian has. Clients of any local user may
connect as the cluster's role `station` (trust on the socket, which only this machine sees).
"""

import os
import pwd
import signal
import subprocess
import time
from pathlib import Path

import station

BINARIES = sorted(Path("/usr/lib/postgresql").glob("*/bin/postgres"))
START_TIMEOUT = 60.0
STOP_TIMEOUT = 30.0
USER = "nobody"  # whom the cluster runs as when the tests run as root
ROLE = DATABASE = "station"
PORT = 5432  # names the socket file only: the cluster listens on no TCP port


def available():
    return bool(BINARIES) and (BINARIES[-1].parent / "psql").exists()


class Cluster:
    def __init__(self, folder, lifetime, owner=USER, superuser=ROLE, auth="trust", settings=None,
                 database=DATABASE):
        if not available():
            raise RuntimeError("no PostgreSQL server: install postgresql")
        self.root = Path(folder).resolve() / "postgres"
        self.root.mkdir()
        self.socket_dir, data = self.root / "run", self.root / "data"
        self.socket_dir.mkdir()
        self.account = {}
        if os.geteuid() == 0:
            user = pwd.getpwnam(owner)
            self.account = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
            station._reachable_by(user, self.root)
            for path in (self.root, self.socket_dir):
                os.chown(path, user.pw_uid, user.pw_gid)
        for path in (self.root, self.socket_dir):
            path.chmod(0o755)  # the web server's user reaches the socket
        self.bin_dir = bin_dir = BINARIES[-1].parent  # the server's own clients, no wrapper
        self.data = data
        self.run([bin_dir / "initdb", "-D", data, "-U", superuser, f"--auth={auth}", "-E", "UTF8",
                  "--locale=C", "--no-sync"], START_TIMEOUT)
        options = [part for name, value in (settings or {}).items()
                   for part in ("-c", f"{name}={value}")]
        self.log_path = self.root / "server.log"
        log = open(self.log_path, "ab")
        self.popen = subprocess.Popen(
            ["timeout", "--kill-after=5", str(lifetime), bin_dir / "postgres", "-D", data,
             "-k", self.socket_dir, "-c", "listen_addresses=", "-p", str(PORT),
             "-c", "fsync=off", "-c", "max_connections=200", "-c", "shared_buffers=32MB",
             *options],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=self.root, **self.account)
        log.close()
        self.pid = self.popen.pid
        self.user, self.database = ROLE, DATABASE
        self.url = f"postgresql:///{DATABASE}?host={self.socket_dir}&user={ROLE}"
        self.dsn = f"pgsql:host={self.socket_dir};dbname={DATABASE}"
        self._wait_ready()
        if database:
            self.sql(f"CREATE DATABASE {database}", database="postgres")

    def run(self, argv, timeout):
        result = subprocess.run([str(a) for a in argv], capture_output=True, timeout=timeout,
                                cwd=self.root, **self.account)
        if result.returncode != 0:
            raise RuntimeError(f"{argv[0]}: {result.stderr.decode(errors='replace')}")
        return result.stdout.decode()

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.popen.poll() is not None:
                raise RuntimeError(f"postgres ended at start: {self.log()}")
            ready = subprocess.run([self.bin_dir / "pg_isready", "-q", "-h", self.socket_dir,
                                    "-p", str(PORT)], timeout=10).returncode == 0
            if ready:
                return
            if time.monotonic() >= deadline:
                self.stop()
                raise RuntimeError(f"postgres not ready after {START_TIMEOUT} s: {self.log()}")
            time.sleep(0.1)

    def sql(self, statement, database=DATABASE):
        """The statement's rows, each a list of its columns as text (psql's unaligned form)."""
        result = subprocess.run([self.bin_dir / "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                 "-At", "-F", "\t", "-h", self.socket_dir, "-p", str(PORT),
                                 "-U", ROLE, "-d", database, "-c", statement],
                                capture_output=True, timeout=120)
        if result.returncode != 0:
            raise RuntimeError(f"psql: {result.stderr.decode(errors='replace')}")
        return [line.split("\t") for line in result.stdout.decode().splitlines()]

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def stop(self):
        """A fast shutdown through timeout's process group; what is left then gets a KILL."""
        if self.popen.poll() is None:
            os.kill(self.pid, signal.SIGINT)
            try:
                self.popen.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(self.pid, signal.SIGKILL)
                self.popen.wait(STOP_TIMEOUT)


def start(folder, lifetime=600, **options):
    return Cluster(folder, lifetime, **options)
