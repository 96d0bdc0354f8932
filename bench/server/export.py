#!/usr/bin/env python3
"""What the station tool's CSV export of a large database costs, against --dump.

    bench/server/export.py [ROWS]

Fills a database with ROWS readings (1,080,000: 30 stations, a year of 100 values an hour,
less a few days) of one arrival each, then prints the wall time and peak memory (maximum
resident set) of `stations.py export` and of `upload_server.py --dump` (the baseline, which
streams too since it takes its column widths from a query of their own), each writing to
/dev/null, and the ratios of the two.

Goal: the peak memory of both stays the same for any number of rows.
"""

import os
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "server"))
import readings_db  # noqa: E402

STATIONS = 30
PER_HOUR = 100


def fill(path, rows):
    db = readings_db.open_writer(str(path))
    moment = readings_db.now()
    received = readings_db.iso(moment)
    with readings_db.transaction(db):
        db.executemany(
            "INSERT INTO uploads (station_id, hour, block_id, data, received_at, last_arrival,"
            " arrivals) VALUES (?, ?, ?, ?, ?, ?, 1)",
            ((1 + number % STATIONS, number // (STATIONS * PER_HOUR) % 24,
              number // STATIONS % PER_HOUR, number, received, received)
             for number in range(rows)))
        db.execute("INSERT INTO arrivals (upload_id, received_at, address)"
                   " SELECT id, received_at, '10.0.0.1' FROM uploads")
    db.close()


def measured(argv):
    """Wall time in seconds and peak resident memory in MiB of a program run to /dev/null."""
    started = time.monotonic()
    with open(os.devnull, "wb") as sink:
        process = subprocess.Popen(argv, stdout=sink, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{argv[1]} failed: {process.stderr.read().decode()}")
    process.stderr.close()
    return time.monotonic() - started, usage.ru_maxrss / 1024


def main(argv):
    rows = int(argv[0]) if argv else 1_080_000
    with tempfile.TemporaryDirectory() as tmp:
        db, stations = Path(tmp) / "uploads.db", Path(tmp) / "stations.txt"
        stations.write_text("1 = secretpw\n")
        fill(db, rows)
        export = measured([sys.executable, REPO / "server" / "stations.py", "--stations",
                           stations, "--db", db, "export"])
        dump = measured([sys.executable, REPO / "server" / "upload_server.py", "--db", db,
                         "--dump"])
    print(f"{rows} readings")
    print(f"stations.py export: {export[0]:6.1f} s {export[1]:7.0f} MiB")
    print(f"--dump (baseline):  {dump[0]:6.1f} s {dump[1]:7.0f} MiB")
    print(f"export / dump:      {export[0] / dump[0]:6.2f}x time, "
          f"{export[1] / dump[1]:.2f}x memory")


if __name__ == "__main__":
    main(sys.argv[1:])
