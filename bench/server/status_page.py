#!/usr/bin/env python3
"""How long the status page's overview takes on a large network's database.

    bench/server/status_page.py [--stations 1000] [--days 30]

Builds a database of STATIONS x DAYS x 24 hours x 4 blocks readings (the default: about
2.9 M readings and as many arrivals), then prints, each the median of 5 renders:

- the overview rendered in the process (server/status_page.py), and a station's page;
- GET /status from the reference server, and from process.php's status.php on Apache (over
  HTTPS, when Apache with PHP is installed), from request to the last byte;
- the query plans of the page's queries, which must each search an index.

Goal: the overview under 1 s on a 2-core machine.
"""

import argparse
import base64
import http.client
import os
import shutil
import ssl
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
sys.path.insert(0, str(REPO / "server"))
import station  # noqa: E402
import status_data  # noqa: E402
import status_fixture  # noqa: E402
import status_page  # noqa: E402

ROUNDS = 5


def median_seconds(work):
    times = []
    for _ in range(ROUNDS):
        started = time.perf_counter()
        work()
        times.append(time.perf_counter() - started)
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
            ("overview plot", spark[0], (*spark[1], 1)),
            ("station plot", "SELECT block_id, received_at, data FROM uploads WHERE"
             " station_id = ? AND received_at >= ? ORDER BY block_id, received_at, id",
             (1, since)),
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
        size = len(status_page.overview(db, {}, now, 24.0).encode())
        one = median_seconds(lambda: status_page.station_page(db, {}, 1, 90, now, 24.0))
        print(f"overview, rendered in the process: {overview * 1000:7.0f} ms"
              f" ({size / 1e6:.1f} MB of HTML; goal under 1000 ms)")
        print(f"a station's page of 90 days:        {one * 1000:7.0f} ms")
        print("query plans:")
        query_plans(db)
        db.close()
        password = add_operator(folder / "operators.txt")
        server = station.start_server(folder, {1: station.PASSWORD},
                                      ["--operators", folder / "operators.txt"], lifetime=600)
        try:
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
            python = median_seconds(lambda: fetch(connection, "/status", password))
            print(f"GET /status, reference server:     {python * 1000:7.0f} ms")
        finally:
            server.stop()
        try:
            apache = station.start_apache(folder, lifetime=600, https=True)
        except (RuntimeError, OSError) as error:
            print(f"GET /status, Apache with PHP: not measured ({error})")
            return
        try:
            shutil.move(db_path, apache.db)
            shutil.copy(folder / "operators.txt", apache.operators)
            if os.geteuid() == 0:
                owner = os.stat(apache.db.parent)
                for path in (apache.db, apache.operators):
                    os.chown(path, owner.st_uid, owner.st_gid)
            tls = ssl.create_default_context(cafile=apache.root / "etc" / "cert.pem")
            connection = http.client.HTTPSConnection("localhost", apache.https_port,
                                                     timeout=120, context=tls)
            php = median_seconds(lambda: fetch(connection, "/status", password))
            print(f"GET /status, status.php on Apache: {php * 1000:7.0f} ms")
        finally:
            apache.stop()


if __name__ == "__main__":
    main()
