#!/usr/bin/env python3
"""How long the status page's overview takes on a large network's database.

    bench/server/status_page.py [--stations 1000] [--days 30]

Builds a database of STATIONS x DAYS x 24 hours x 4 blocks readings (the default: about
2.9 M readings and as many arrivals), then prints, each the median of 5 renders:

- the overview rendered in the process (server/status_page.py), its wall and CPU time, and a
  station's page;
- GET /status from the reference server, and from status.php on Apache (over HTTPS, when
  Apache with PHP is installed), from request to the last byte; the same from status.php
  and `stations.py status` with the readings copied into a PostgreSQL cluster (when
  PostgreSQL and psycopg2 are installed: run it with Debian's /usr/bin/python3);
- the query plans of the page's queries, which must each search an index.

Goal: the overview under 1 s on a 2-core machine.
"""

import argparse
import base64
import http.client
import os
import shutil
import socket
import sqlite3
import ssl
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
sys.path.insert(0, str(REPO / "server"))
import alarms  # noqa: E402
import station  # noqa: E402
import status_data  # noqa: E402
import status_fixture  # noqa: E402
import status_page  # noqa: E402

ROUNDS = 5


def median_seconds(work, clock=time.perf_counter):
    times = []
    for _ in range(ROUNDS):
        started = clock()
        work()
        times.append(clock() - started)
    return statistics.median(times)


def fetch(connection, target, password):
    token = base64.b64encode(f"ops:{password}".encode()).decode()
    connection.request("GET", target, headers={"Authorization": f"Basic {token}"})
    response = connection.getresponse()
    body = response.read()
    if response.status != 200:
        raise SystemExit(f"{target}: {response.status}")
    return body


def add_operator(path):
    result = station.run([station.PYTHON, REPO / "server" / "stations.py", "--operators", path,
                          "operator", "add", "ops"], Path(path).parent, 60)
    if os.geteuid() == 0:
        folder = os.stat(Path(path).parent)
        os.chown(path, folder.st_uid, folder.st_gid)
    return result.out.strip()


def query_plans(db):
    now = status_data.utc_now()
    since = status_page.since_text(status_page.hour_text(now, 24))
    spark = status_page.spark_query(now)
    for name, query, values in (
            ("last upload, readings in 24 h",
             "SELECT (SELECT MAX(last_arrival) FROM uploads WHERE station_id = ?),"
             " (SELECT COUNT(*) FROM uploads WHERE station_id = ? AND received_at >= ?)",
             (1, 1, since)),
            ("overview plot", spark[0], (*spark[1], 1, *spark[2])),
            ("blocks still coming, at one value", "SELECT block_id, MIN(data), MAX(data),"
             " COUNT(*) FROM uploads WHERE station_id = ? AND received_at >= ? GROUP BY"
             " block_id ORDER BY block_id", (1, since)),
            ("readings per day (station page, status)", *alarms.day_counts_query(db, now, 1)),
            ("station plot",
             *status_page.station_series_query(db, 1, status_page.hour_slots(now, 24))),
            ("last readings", "SELECT id, hour, block_id, data, received_at, arrivals FROM"
             " uploads WHERE station_id = ? ORDER BY received_at DESC, id DESC LIMIT 100", (1,)),
            ("arrivals", "SELECT received_at, address FROM arrivals WHERE upload_id = ? ORDER BY"
             " id LIMIT 5", (1,)),
            ("refusals", "SELECT at, address, station_id, status, reason FROM refusals WHERE"
             " station = ? ORDER BY at DESC LIMIT 100", (1,))):
        plan = "; ".join(row[3] for row in db.rows("EXPLAIN QUERY PLAN " + query, values))
        print(f"  {name}: {plan}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stations", type=int, default=1000)
    parser.add_argument("--days", type=int, default=30)
    settings = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        db_path = folder / "uploads.db"
        started = time.perf_counter()
        status_fixture.make(db_path, settings.stations, settings.days,
                            silent=range(1, settings.stations + 1, 50))
        db = status_data.open_database(str(db_path))
        count = db.one("SELECT COUNT(*) FROM uploads")[0]
        print(f"database: {settings.stations} stations x {settings.days} days x 24 h x 4 blocks"
              f" = {count:,} readings, {db_path.stat().st_size / 1e6:.0f} MB,"
              f" built in {time.perf_counter() - started:.0f} s; {os.cpu_count()} cores")
        now = status_data.utc_now()
        overview = median_seconds(lambda: status_page.overview(db, {}, now, 24.0))
        cpu = median_seconds(lambda: status_page.overview(db, {}, now, 24.0), time.process_time)
        size = len(status_page.overview(db, {}, now, 24.0).encode())
        one = median_seconds(lambda: status_page.station_page(db, {}, 1, 90, now, 24.0))
        print(f"overview, rendered in the process: {overview * 1000:7.0f} ms"
              f" ({size / 1e6:.1f} MB of HTML; goal under 1000 ms), {cpu * 1000:.0f} ms of CPU"
              " (the figure that other load on the machine leaves alone)")
        print(f"a station's page of 90 days:        {one * 1000:7.0f} ms")
        print("query plans:")
        query_plans(db)
        db.close()
        password = add_operator(folder / "operators.txt")
        server = station.start_server(folder, {1: station.PASSWORD},
                                      ["--operators", folder / "operators.txt"], lifetime=600)
        try:
            connection = http.client.HTTPConnection("127.0.0.1", server.status_port, timeout=120)
            python = median_seconds(lambda: fetch(connection, "/status", password))
            print(f"GET /status, reference server:     {python * 1000:7.0f} ms")
        finally:
            server.stop()
        php_page(folder, db_path, password)
        postgresql_page(folder, db_path, password)


def page_from_apache(apache, folder, password, label):
    shutil.copy(folder / "operators.txt", apache.operators)
    if os.geteuid() == 0:
        owner = os.stat(apache.db.parent)  # the web server's user
        os.chown(apache.operators, owner.st_uid, owner.st_gid)
    tls = ssl.create_default_context(cafile=apache.root / "etc" / "cert.pem")
    connection = http.client.HTTPSConnection("localhost", apache.https_port, timeout=120,
                                             context=tls)
    seconds = median_seconds(lambda: fetch(connection, "/status", password))
    print(f"GET /status, {label}: {seconds * 1000:7.0f} ms")


def php_page(folder, db_path, password):
    (folder / "sqlite").mkdir()
    try:
        apache = station.start_apache(folder / "sqlite", lifetime=600, https=True)
    except (RuntimeError, OSError) as error:
        print(f"GET /status, Apache with PHP: not measured ({error})")
        return
    try:
        shutil.copy(db_path, apache.db)
        if os.geteuid() == 0:
            owner = os.stat(apache.db.parent)
            os.chown(apache.db, owner.st_uid, owner.st_gid)
        page_from_apache(apache, folder, password, "status.php on SQLite")
    finally:
        apache.stop()


class CsvStream:
    """Rows as CSV text read in pieces, for COPY."""

    def __init__(self, rows):
        self.rows, self.buffer = iter(rows), ""

    def read(self, size=-1):
        pieces = [self.buffer]
        length = len(self.buffer)
        while size < 0 or length < size:
            row = next(self.rows, None)
            if row is None:
                break
            line = ",".join(map(str, row)) + "\n"
            pieces.append(line)
            length += len(line)
        text = "".join(pieces)
        self.buffer = text[size:] if size >= 0 else ""
        return text[:size] if size >= 0 else text


def postgresql_page(folder, db_path, password):
    """The same readings copied into a PostgreSQL cluster: status.php and the station tool."""
    try:
        import psycopg2
        import postgres
    except ImportError as error:
        print(f"PostgreSQL: not measured ({error})")
        return
    (folder / "pg").mkdir()
    cluster = postgres.start(folder / "pg", lifetime=1800)
    try:
        apache = station.start_apache(folder / "pg", lifetime=1800, https=True,
                                      dsn=(cluster.dsn, cluster.user))
        try:
            with socket.create_connection(("127.0.0.1", apache.port), timeout=30) as sock:
                sock.sendall(b"POST /gsm/process.php HTTP/1.1\r\nHost: x\r\n"
                             b"Content-Length: 1\r\nConnection: close\r\n\r\nx")
                sock.recv(1000)  # a refusal: process.php has made its tables
            started = time.perf_counter()
            copy_into(psycopg2, cluster, db_path)
            print(f"PostgreSQL: the readings copied in and indexed in"
                  f" {time.perf_counter() - started:.0f} s")
            page_from_apache(apache, folder, password, "status.php on PostgreSQL")
            tool = median_seconds(lambda: station.run(
                [station.PYTHON, REPO / "server" / "stations.py", "--stations",
                 folder / "stations.txt", "--db", cluster.url, "status"], folder, 300))
            print(f"stations.py status on PostgreSQL:  {tool * 1000:7.0f} ms")
        finally:
            apache.stop()
    finally:
        cluster.stop()


def copy_into(psycopg2, cluster, db_path):
    tables = (("uploads", "id, station_id, hour, block_id, data, received_at, last_arrival,"
                          " arrivals"), ("arrivals", "id, upload_id, received_at, address"))
    source = sqlite3.connect(db_path)
    with psycopg2.connect(cluster.url) as db, db.cursor() as cursor:
        cursor.execute("TRUNCATE uploads, arrivals, refusals")
        cursor.execute("SELECT indexname, indexdef FROM pg_indexes WHERE tablename IN"
                       " ('uploads', 'arrivals') AND indexname NOT LIKE '%_pkey'")
        indexes = cursor.fetchall()
        for name, _ in indexes:
            cursor.execute(f"DROP INDEX {name}")
        for table, columns in tables:
            cursor.copy_expert(f"COPY {table} ({columns}) FROM STDIN WITH (FORMAT csv)",
                               CsvStream(source.execute(f"SELECT {columns} FROM {table}")))
        for _, definition in indexes:
            cursor.execute(definition)
    db = psycopg2.connect(cluster.url)
    db.autocommit = True
    db.cursor().execute("VACUUM ANALYZE")  # as autovacuum leaves a table that settled
    db.close()
    source.close()


if __name__ == "__main__":
    main()
