"""A readings database as a network of stations leaves it, for the status page's tests and
benchmark: stations x days x 24 hours x blocks readings, one arrival each, written in bulk.

sample(path)
    The tests' network: make(path, 6, 10) with station 2 silent, station 3 sending block 1
    only, station 1 missing 3 hours, station 5's readings dated by batches two hours before
    they arrived, and refusals, one with a station id as sent that is a script;
    SAMPLE_STATIONS is its stations file (7 never uploaded, 1 and 4 weak secrets).

faults(path)
    The operator's network of faults: make(path, 7, 21) with station 2 silent for 75 hours,
    3 for 30 hours, 8 never uploaded, station 4's block 3 stopped 50 hours ago, station 5's
    block 2 stuck at 250 for five days, a spike in station 6's block 1 and station 7 disabled;
    FAULT_STATIONS is its stations file, FAULT_NAMES its names file.

make(path, stations, days, blocks=4, now=None, silent=(), stopped=(), gaps=())
    Each station uploads each hour of the last `days` days, its blocks at minute 2 + block;
    a station in `silent` stopped 30 hours ago, one in `stopped` still sends its first block
    only for the last 30 hours, and (station, hours ago) in `gaps` is an hour it missed. The
    data follow a daily wave per block. Returns the moment the last hour ends at.
"""

import contextlib
import sqlite3
import sys
from datetime import datetime, timedelta, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "server"))
import batch  # noqa: E402
import readings_db  # noqa: E402
import refusal_log  # noqa: E402
import station_passwords  # noqa: E402

HOSTILE_ID = '<script>alert("x")</script>'
HASHED = station_passwords.hash_password("abcdefghijklmnopqrst", iterations=1)
SAMPLE_STATIONS = {1: "secretpw", 2: HASHED, 3: HASHED, 4: "plainpw", 7: HASHED}
FAULT_STATIONS = {**{station: HASHED for station in range(1, 9)}, 7: "!" + HASHED}
FAULT_NAMES = {"stations": {
    "4": {"name": "Hilltop", "place": "North ridge",
          "blocks": {"3": {"name": "Temperature", "unit": "0.1 °C"}}},
    "5": {"name": "Valley", "blocks": {"2": {"name": "Rain", "unit": "mm"}}},
    "6": {"blocks": {"1": {"name": "Wind", "unit": "m/s"}}}}}

WAVE = (0, 8, 15, 21, 26, 29, 30, 29, 26, 21, 15, 8, 0, -8, -15, -21, -26, -29, -30, -29, -26,
        -21, -15, -8)  # a day's swing


def readings(stations, days, blocks, now, silent, stopped, gaps):
    start = now.replace(minute=0, second=0, microsecond=0) - timedelta(days=days)
    for station in range(1, stations + 1):
        for hour in range(days * 24):
            ago = days * 24 - hour
            if (station in silent and ago <= 30) or (station, ago) in gaps:
                continue
            moment = start + timedelta(hours=hour)
            for block in range(1, blocks + 1):
                if station in stopped and block > 1 and ago <= 30:
                    continue
                at = readings_db.iso(moment + timedelta(minutes=1 + block))
                if at > readings_db.iso(now):
                    continue
                data = 100 * block + WAVE[(hour + station + 5 * block) % 24] * block
                yield (station, moment.hour, block, data, at, at, 1)


def make(path, stations, days, blocks=4, now=None, silent=(), stopped=(), gaps=()):
    now = now or datetime.now(timezone.utc)
    db = readings_db.open_writer(path)
    db.execute("PRAGMA synchronous = OFF")
    with readings_db.transaction(db):
        db.executemany("INSERT INTO uploads (station_id, hour, block_id, data, received_at,"
                       " last_arrival, arrivals) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       readings(stations, days, blocks, now, set(silent), set(stopped),
                                set(gaps)))
        db.execute("INSERT INTO arrivals (upload_id, received_at, address)"
                   " SELECT id, received_at, '10.0.' || (station_id % 256) || '.7' FROM uploads")
    refusal_log.prepare(db)
    db.close()
    return now


def add_refusal(path, at, address, station_id, status, reason):
    """Closed at once, so that the file holds it all (a copy of it too)."""
    with contextlib.closing(sqlite3.connect(path)) as db, db:
        db.execute(refusal_log.INSERT, (at[:16], at, address, station_id,
                                        station_passwords.station_id(station_id), status, reason))


def date_by_batches(path, station, hours_before):
    """The station's readings given reading times hours_before their arrival."""
    with contextlib.closing(readings_db.open_writer(path)) as db:
        batch.prepare(db)
        with readings_db.transaction(db):
            db.executemany("UPDATE uploads SET reading_at = ? WHERE id = ?", (
                (readings_db.iso(datetime.fromisoformat(at) - timedelta(hours=hours_before)),
                 upload) for upload, at in db.execute(
                    "SELECT id, received_at FROM uploads WHERE station_id = ?",
                    (station,)).fetchall()))


def sample(path):
    make(path, 6, 10, silent={2}, stopped={3}, gaps={(1, 5), (1, 6), (1, 7)})
    date_by_batches(path, 5, 2)
    add_refusal(path, "2026-05-04T13:00:09.020+00:00", "10.1.2.3", "1", 403, "wrong password")
    add_refusal(path, "2026-05-04T13:01:00.000+00:00", "10.1.2.4", "0004", 400,
                "unknown field <b>&amp;</b>")
    add_refusal(path, "2026-05-04T13:02:00.000+00:00", "10.1.2.5", HOSTILE_ID, 400,
                "station_id not a 32-bit integer")


def faults(path):
    now = make(path, 7, 21, silent={3})
    ago = [readings_db.iso(now - timedelta(hours=hours)) for hours in (75, 50, 5 * 24, 24)]
    with contextlib.closing(sqlite3.connect(path)) as db, db:
        db.execute("DELETE FROM uploads WHERE station_id = 2 AND received_at >= ?", ago[:1])
        db.execute("DELETE FROM uploads WHERE station_id = 4 AND block_id = 3"
                   " AND received_at >= ?", ago[1:2])
        db.execute("UPDATE uploads SET data = 250 WHERE station_id = 5 AND block_id = 2"
                   " AND received_at >= ?", ago[2:3])
        db.execute("UPDATE uploads SET data = 9999 WHERE id = (SELECT MAX(id) FROM uploads"
                   " WHERE station_id = 6 AND block_id = 1 AND received_at < ?)", ago[3:])
        db.execute("DELETE FROM arrivals WHERE upload_id NOT IN (SELECT id FROM uploads)")
