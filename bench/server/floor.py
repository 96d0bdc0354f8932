#!/usr/bin/env python3
"""Each server's uploads per second against its own storage step alone, side by side in one run.

    bench/server/floor.py [--uploads N] [--rounds R]

For upload_server.py on SQLite, process.php (Debian's Apache with mod_php) on SQLite and
process.php on PostgreSQL (a cluster of the run's own, fsync on), each the median of R rounds
(3) of N uploads (3,000) on a fresh server and database:

- the uploads per second of 50 keep-alive clients, each a station of its own, sending new
  readings one after another (throughput.py's load), and the 99th percentile of the time from
  sending an upload to its reply;
- the floor: the same server's storage step (readings_db.add_arrival, or process.php's store())
  called N times in one process on one connection, the same inserts with the same durability,
  without HTTP;
- the ratio of the two.

The load generator runs on a core of its own, the servers and the floors on the others; both
sets are printed.

Goal: every ratio at least 0.8.
"""

import argparse
import contextlib
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import throughput
from throughput import CLIENTS, REPO

import postgres  # noqa: E402 (tests/support, on the path through throughput)
import station  # noqa: E402
import station_passwords  # noqa: E402

FLOOR_PHP = Path(__file__).resolve().parent / "floor.php"
DURABLE = {"fsync": "on"}  # the tests' clusters run without it


@contextlib.contextmanager
def on_cores(cores):
    """This process, and what it starts meanwhile, on the cores."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cores)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def php_floor(dsn, user, uploads):
    result = subprocess.run(["php", FLOOR_PHP, dsn, user, str(uploads), str(CLIENTS)],
                            capture_output=True, text=True, timeout=throughput.TIMEOUT,
                            check=True)
    return float(result.stdout)


@contextlib.contextmanager
def cluster(folder):
    server = postgres.start(folder, lifetime=throughput.TIMEOUT * 2, settings=DURABLE)
    try:
        yield server
    finally:
        server.stop()


def reference_floor(folder, uploads):
    return throughput.floor(uploads)


def sqlite_php_floor(folder, uploads):
    return php_floor(f"sqlite:{Path(folder) / 'uploads.db'}", "", uploads)


def postgres_php_floor(folder, uploads):
    with cluster(folder) as server:
        return php_floor(server.dsn, server.user, uploads)


@contextlib.contextmanager
def reference_server(folder, stations):
    server = throughput.reference_server(REPO / "server")(folder, stations)
    try:
        yield server
    finally:
        server.stop()


@contextlib.contextmanager
def sqlite_apache(folder, stations):
    server = station.start_apache(folder, stations, lifetime=throughput.TIMEOUT * 2)
    try:
        yield server
    finally:
        server.stop()


@contextlib.contextmanager
def postgres_apache(folder, stations):
    with cluster(folder) as database:
        server = station.start_apache(folder, stations, lifetime=throughput.TIMEOUT * 2,
                                      dsn=(database.dsn, database.user))
        try:
            yield server
        finally:
            server.stop()


SERVERS = [("upload_server.py, SQLite", reference_server, reference_floor),
           ("process.php, SQLite", sqlite_apache, sqlite_php_floor),
           ("process.php, PostgreSQL", postgres_apache, postgres_php_floor)]


def served(start, stations, passwords, uploads, server_cores, load_cores):
    """Uploads per second and the p99 seconds of the clients' uploads to a fresh server."""
    latencies = []
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)  # the web server's and the cluster's users reach in
        with on_cores(server_cores), start(folder, stations) as server:
            with on_cores(load_cores):
                clients = [throughput.Client(server.port, station_id, password,
                                             throughput.SOURCES[number % len(throughput.SOURCES)])
                           for number, (station_id, password) in enumerate(passwords.items())]
                rate = throughput.requests_per_second(clients, uploads, throughput.WARM_UP,
                                                      latencies)
    return rate, statistics.quantiles(latencies, n=100)[98]


def floor(measure, uploads, server_cores):
    with tempfile.TemporaryDirectory() as folder, on_cores(server_cores):
        os.chmod(folder, 0o755)
        return measure(folder, uploads)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--uploads", type=int, default=3000)
    parser.add_argument("--rounds", type=int, default=3)
    settings = parser.parse_args()
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        raise SystemExit("needs two cores: one for the load, the others for the servers")
    load_cores, server_cores = set(cores[-1:]), set(cores[:-1])
    passwords = {number: station_passwords.new_password() for number in range(1, CLIENTS + 1)}
    stations = {number: station_passwords.hash_password(password)
                for number, password in passwords.items()}
    figures = {name: ([], []) for name, _, _ in SERVERS}
    for _ in range(settings.rounds):
        for name, start, measure in SERVERS:
            figures[name][0].append(served(start, stations, passwords, settings.uploads,
                                           server_cores, load_cores))
            figures[name][1].append(floor(measure, settings.uploads, server_cores))
    print(f"{CLIENTS} keep-alive clients, {settings.uploads} uploads, median of "
          f"{settings.rounds} rounds; the load on core {','.join(map(str, sorted(load_cores)))},"
          f" the servers and floors on cores {','.join(map(str, sorted(server_cores)))}:")
    print(f"  {'server':26} {'uploads/s':>9} {'p99 ms':>8} {'floor/s':>16} {'ratio':>6}")
    for name, (runs, floors) in figures.items():
        rate = statistics.median(run[0] for run in runs)
        p99 = statistics.median(run[1] for run in runs)
        low, high = min(floors), max(floors)
        print(f"  {name:26} {rate:9.0f} {p99 * 1000:8.1f} {f'{low:.0f}-{high:.0f}':>16}"
              f" {rate / statistics.median(floors):6.2f}")


if __name__ == "__main__":
    main()
