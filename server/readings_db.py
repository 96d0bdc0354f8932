"""The readings database of the upload server and the station tool (SQLite).

Table uploads holds one row per reading: a station, hour, block id and data value, with the
times of its first (received_at) and last arrival and the number of arrivals. Table arrivals
holds every upload that was answered OK: its reading, time and address. The request carries
no date, so an upload joins the station's latest reading of the same values when that one's
last arrival lies less than the resend window back (a resend after a lost reply); else it
starts a new reading (the same value on another day).

Writers use WAL, so readers never stop them, and synchronous FULL, so that an OK means the
row is on disk. Times are UTC in ISO 8601 with milliseconds, so that text order is time order.
"""

import sqlite3
from datetime import datetime, timedelta, timezone
from pathlib import Path

BUSY_TIMEOUT = 30.0  # seconds a writer waits for another one's lock before a 500
RESEND_WINDOW = 20 * 3600.0

UPLOADS = """
CREATE TABLE IF NOT EXISTS uploads (
    id INTEGER PRIMARY KEY,
    station_id INTEGER NOT NULL,
    hour INTEGER NOT NULL,
    block_id INTEGER NOT NULL,
    data INTEGER NOT NULL,
    received_at TEXT NOT NULL,
    last_arrival TEXT NOT NULL,
    arrivals INTEGER NOT NULL
)"""
SCHEMA = (
    UPLOADS,
    "CREATE INDEX IF NOT EXISTS uploads_line"
    " ON uploads (station_id, hour, block_id, data, last_arrival)",
    """CREATE TABLE IF NOT EXISTS arrivals (
    id INTEGER PRIMARY KEY,
    upload_id INTEGER NOT NULL REFERENCES uploads (id),
    received_at TEXT NOT NULL,
    address TEXT NOT NULL
)""",
)
def iso(moment):
    return moment.astimezone(timezone.utc).isoformat(timespec="milliseconds")


def now():
    return datetime.now(timezone.utc)


def open_writer(path):
    """The server's connection: WAL, synchronous FULL, the schema made; a database of the first
    form is left as it is, to be migrated (see migration.py)."""
    db = sqlite3.connect(path, timeout=BUSY_TIMEOUT, isolation_level=None,
                         check_same_thread=False)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA synchronous = FULL")
    if not first_form(db):
        make_schema(db)
    return db


def make_schema(db):
    with transaction(db):
        for statement in SCHEMA:
            db.execute(statement)


def first_form(db):
    """Whether table uploads is of the first form (no column last_arrival)."""
    columns = {row[1] for row in db.execute("PRAGMA table_info(uploads)")}
    return bool(columns) and "last_arrival" not in columns


def open_reader(path):
    """A connection that cannot change the data. It opens the file read-write all the same,
    so that it can finish what a crashed writer left in the journal."""
    if not Path(path).is_file():
        raise SystemExit(f"{Path(path).absolute()}: no such database")
    db = sqlite3.connect(f"file:{Path(path).resolve()}?mode=rw", uri=True,
                         timeout=BUSY_TIMEOUT, isolation_level=None)
    db.execute("PRAGMA query_only = ON")
    return db


class transaction:
    """BEGIN IMMEDIATE ... COMMIT, rolled back on any exception."""

    def __init__(self, db):
        self.db = db

    def __enter__(self):
        self.db.execute("BEGIN IMMEDIATE")
        return self.db

    def __exit__(self, kind, *_):
        if kind is None:
            self.db.execute("COMMIT")
        elif self.db.in_transaction:
            self.db.execute("ROLLBACK")
        return False


def add_arrival(db, line, address, window=RESEND_WINDOW, moment=None):
    """Records an upload of line (station_id, hour, block_id, data); True when it starts a
    new reading, False when it is a resend of one within the window."""
    moment = moment or now()
    received, since = iso(moment), iso(moment - timedelta(seconds=window))
    with transaction(db):
        row = db.execute(
            "SELECT id FROM uploads WHERE station_id = ? AND hour = ? AND block_id = ?"
            " AND data = ? AND last_arrival > ? ORDER BY last_arrival DESC LIMIT 1",
            (*line, since)).fetchone()
        if row:
            upload_id = row[0]
            db.execute("UPDATE uploads SET arrivals = arrivals + 1, last_arrival ="
                       " CASE WHEN last_arrival < ? THEN ? ELSE last_arrival END WHERE id = ?",
                       (received, received, upload_id))
        else:
            upload_id = db.execute(
                "INSERT INTO uploads (station_id, hour, block_id, data, received_at,"
                " last_arrival, arrivals) VALUES (?, ?, ?, ?, ?, ?, 1)",
                (*line, received, received)).lastrowid
        db.execute("INSERT INTO arrivals (upload_id, received_at, address) VALUES (?, ?, ?)",
                   (upload_id, received, address))
    return row is None
