"""What the operator is shown about the stations: per station the last upload, the readings of
the last 24 hours, the last refusal, and which block ids stopped coming; the readings to plot.

Shared by `stations.py status` and the status page of both servers (server/php/status.php asks
the same queries). The database is an upload server's SQLite file or a PostgreSQL URL
(postgresql:///NAME?host=SOCKETDIR, read through psycopg2, which only such URLs need). Every
query is answered from an index (refusal_log.INDEXES), so the cost grows with the stations and
the span shown, not with the readings kept.
"""

import re
import sqlite3
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from pathlib import Path

import readings_db
import station_passwords as passwords

DAY = timedelta(days=1)
BLOCK_SPAN = 7 * DAY  # the blocks a station sent in this span are expected to keep coming
POSTGRESQL_URL = re.compile(r"postgres(?:ql)?://")
MMAP_SIZE = 1 << 30  # SQLite reads the indexes in place: the overview in two thirds the time


class NoStatus(Exception):
    """The status cannot be found: no database, or not an upload server's."""


class Database:
    """A read-only connection whose queries use ? for their parameters on either database."""

    def __init__(self, connection, placeholder):
        self.connection, self.placeholder = connection, placeholder
        self.has_refusals = self.has_table("refusals")  # not in a database of older servers
        self.has_reading_times = self.has_table("uploads", "reading_at")  # from batches

    def close(self):
        self.connection.close()

    def rows(self, query, values=()):
        cursor = self.connection.cursor()
        cursor.execute(query.replace("?", self.placeholder), tuple(values))
        return cursor

    def stream(self, query, values=()):
        """The rows one by one, in constant memory however many: PostgreSQL's through a cursor
        on the server."""
        if self.placeholder == "?":
            return self.rows(query, values)
        cursor = self.connection.cursor(name="stream")
        cursor.itersize = 1000
        cursor.execute(query.replace("?", self.placeholder), tuple(values))
        return cursor

    def one(self, query, values=()):
        return self.rows(query, values).fetchone()

    def has_table(self, name, column="1"):
        try:
            self.rows(f"SELECT {column} FROM {name} WHERE 1 = 0").fetchall()
            return True
        except Exception:  # either driver's error for a missing table
            self.connection.rollback()
            return False


def open_database(name):
    """The readings database name (an SQLite file or a PostgreSQL URL), for reading only;
    NoStatus when it is missing or not an upload server's."""
    if POSTGRESQL_URL.match(name):
        database = _open_postgresql(name)
    else:
        if not Path(name).is_file():  # the full path: a relative one names the working folder
            raise NoStatus(f"{Path(name).absolute()}: no such database")
        try:
            database = Database(readings_db.open_reader(name), "?")
            database.connection.execute(f"PRAGMA mmap_size = {MMAP_SIZE}")
        except sqlite3.Error as error:
            raise NoStatus(f"{name}: {error}") from None
    try:
        database.rows("SELECT station_id, last_arrival FROM uploads WHERE 1 = 0").fetchall()
        database.rows("SELECT upload_id, address FROM arrivals WHERE 1 = 0").fetchall()
    except Exception:  # sqlite3 and psycopg2 errors alike
        raise NoStatus(f"{name}: not an upload server's database") from None
    return database


def _open_postgresql(url):
    try:
        import psycopg2  # only for PostgreSQL: Debian's python3-psycopg2
    except ImportError:
        raise NoStatus(f"{url}: reading PostgreSQL needs python3-psycopg2") from None
    try:
        connection = psycopg2.connect(url)
    except psycopg2.Error as error:
        raise NoStatus(f"{url}: {str(error).strip()}") from None
    connection.set_session(readonly=True)
    return Database(connection, "%s")


@dataclass
class Refusal:
    at: str
    address: str
    station_id: str  # as sent
    status: int
    reason: str


@dataclass
class StationStatus:
    station: int
    state: str  # enabled, disabled, or unknown: in the database, not in the stations file
    weak: bool  # a secret that guessing could find: to be rotated
    last: str | None  # the last upload (arrival)
    age: float | None  # seconds since it
    recent: int  # readings first received in the last 24 hours
    refusal: Refusal | None  # the last refused attempt
    last_reading: str | None  # the latest reading time of a batch's readings
    stopped: list = field(default_factory=list)  # block ids that stopped coming
    level: int = 0  # 0 uploading, 1 silent for the time, 2 silent for twice the time


def weak(entry):
    """Whether a station's secret is to be rotated: one the tool did not make."""
    return entry.weak


def moment(text):
    return datetime.fromisoformat(text)


def station_ids(db):
    """The stations in the database, each found by one step through the index."""
    found, last = [], None
    while True:
        if last is None:
            row = db.one("SELECT MIN(station_id) FROM uploads")
        else:
            row = db.one("SELECT MIN(station_id) FROM uploads WHERE station_id > ?", (last,))
        if row[0] is None:
            return found
        last = row[0]
        found.append(last)


def dated(db):
    """A reading's time: its reading time where a batch gave one, else its first arrival."""
    return "COALESCE(reading_at, received_at)" if db.has_reading_times else "received_at"


def last_reading(db, station):
    if not db.has_reading_times:
        return None
    return db.one("SELECT MAX(reading_at) FROM uploads WHERE station_id = ?", (station,))[0]


def last_refusal(db, station):
    if not db.has_refusals:
        return None
    row = db.one("SELECT at, address, station_id, status, reason FROM refusals"
                 " WHERE station = ? ORDER BY at DESC LIMIT 1", (station,))
    return Refusal(*row) if row else None


def refusals(db, station, limit=100):
    if not db.has_refusals:
        return []
    return [Refusal(*row) for row in db.rows(
        "SELECT at, address, station_id, status, reason FROM refusals WHERE station = ?"
        " ORDER BY at DESC LIMIT ?", (station, limit))]


def block_lasts(db, station, now):
    """Block id -> the first arrival of its latest reading within BLOCK_SPAN."""
    return dict(db.rows("SELECT block_id, MAX(received_at) FROM uploads WHERE station_id = ?"
                        " AND received_at >= ? GROUP BY block_id ORDER BY block_id",
                        (station, readings_db.iso(now - BLOCK_SPAN))))


def stopped_blocks(lasts, since):
    """The block ids silent since `since` while another still comes."""
    if not any(last >= since for last in lasts.values()):
        return []
    return [block for block, last in lasts.items() if last < since]


def known_stations(db, stations):
    """The stations of the stations file (id -> Entry) and of the database, by id."""
    return sorted(set(stations) | set(station_ids(db)))


def is_known(db, stations, station):
    return station in stations or db.one(
        "SELECT 1 FROM uploads WHERE station_id = ? LIMIT 1", (station,)) is not None


def stopped_since(db, station, now, since):
    """The station's block ids of BLOCK_SPAN that have not come since `since` while another
    did."""
    return stopped_blocks(block_lasts(db, station, now), since)


def statuses(db, stations, now, silent_hours, among=None, stopped=stopped_since):
    """StationStatus of the stations among (default: every known station), by station id;
    stopped(db, station, now, since) gives the block ids that stopped coming."""
    silent = timedelta(hours=silent_hours)
    since_day = readings_db.iso(now - DAY)
    found = []
    for station in known_stations(db, stations) if among is None else among:
        entry = stations.get(station)
        state = "unknown" if entry is None else "disabled" if entry.disabled else "enabled"
        last, recent = db.one(
            "SELECT (SELECT MAX(last_arrival) FROM uploads WHERE station_id = ?),"
            " (SELECT COUNT(*) FROM uploads WHERE station_id = ? AND received_at >= ?)",
            (station, station, since_day))
        age = None if last is None else max(0.0, (now - moment(last)).total_seconds())
        status = StationStatus(station, state, entry is not None and weak(entry), last, age,
                               recent, last_refusal(db, station), last_reading(db, station),
                               stopped(db, station, now, readings_db.iso(now - silent)))
        if state == "enabled":
            status.level = silence_level(age, silent.total_seconds())
        found.append(status)
    return found


def silence_level(age, silent):
    if age is None or age > 2 * silent:
        return 2
    return 1 if age > silent else 0


def age_text(seconds):
    """'3 h 12 min ago'; days above two days."""
    minutes = int(seconds // 60)
    days, hours, minutes = minutes // 1440, minutes // 60 % 24, minutes % 60
    if days >= 2:
        return f"{days} d {hours} h ago"
    if days or hours:
        return f"{days * 24 + hours} h {minutes} min ago"
    return f"{minutes} min ago"


def utc_now():
    return datetime.now(timezone.utc)


def read_stations(path):
    """Station id -> Entry of the stations file; its problems are not the status's."""
    return passwords.entries(passwords.read_lines(path)[0])
