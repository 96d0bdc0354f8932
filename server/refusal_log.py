"""The refusal log in the readings database: the servers' refused attempts, for the operator's
status (server/stations.py status, the status page), with the indexes that the status reads.

It is bounded: at most one row per address, station id as sent and reason in a minute (the
first of them); at most ROWS_PER_MINUTE rows of an address in a minute, its further refusals
in that minute only counted, in one row of their own (times); at most ADDRESS_CAP rows of one
address, and CAP in all, the oldest going first. So whatever one address sends, the others'
rows stay, and its own latest ones. Only a refusal of a whole form (a password refused, a
limit) names its station (the column station), so that no malformed request can put its text
into a station's "last refusal". server/php/refusal_log.php keeps the same table.
"""

import collections

import sqlite3
import threading

import readings_db
from station_passwords import station_id

CAP = 100_000
ADDRESS_CAP = 1_000
ROWS_PER_MINUTE = 10
WHOLE_FORM = (403, 429, 503)  # refusals of a whole form, which name their station
FURTHER = "further refusals of this address in this minute, counted only"
SCHEMA = (
    """CREATE TABLE IF NOT EXISTS refusals (
    id INTEGER PRIMARY KEY,
    minute TEXT NOT NULL,
    at TEXT NOT NULL,
    address TEXT NOT NULL,
    station_id TEXT NOT NULL,
    station INTEGER,
    status INTEGER NOT NULL,
    reason TEXT NOT NULL,
    times INTEGER NOT NULL DEFAULT 1,
    UNIQUE (minute, address, station_id, reason)
)""",
    "CREATE INDEX IF NOT EXISTS refusals_station ON refusals (station, at)",
    "CREATE INDEX IF NOT EXISTS refusals_address ON refusals (address, id)",
)
TIMES = "ALTER TABLE refusals ADD COLUMN times INTEGER NOT NULL DEFAULT 1"  # a table of before
# What the status reads: a station's readings by first arrival (covering the plots), its last
# arrival, and the arrivals of a reading.
INDEXES = (
    "CREATE INDEX IF NOT EXISTS uploads_station_received"
    " ON uploads (station_id, received_at, block_id, data)",
    "CREATE INDEX IF NOT EXISTS uploads_station_last ON uploads (station_id, last_arrival)",
    "CREATE INDEX IF NOT EXISTS arrivals_upload ON arrivals (upload_id)",
)
INSERT = ("INSERT INTO refusals (minute, at, address, station_id, station, status, reason)"
          " VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING")
COUNT = INSERT.replace("DO NOTHING", "(minute, address, station_id, reason) DO UPDATE SET"
                                     " times = refusals.times + 1, at = excluded.at")
TRIM = "DELETE FROM refusals WHERE id <= ?"
TRIM_ADDRESS = ("DELETE FROM refusals WHERE address = ? AND id <= (SELECT id FROM refusals"
                " WHERE address = ? ORDER BY id DESC LIMIT 1 OFFSET ?)")
MAX_STATION_ID, MAX_REASON = 64, 200  # characters kept of what a request sent
KEYS_KEPT = 10_000  # keys of the current minute remembered, so that repeats cost no write


def prepare(db):
    """The refusal table and the status's indexes, made where missing (a database of the first
    form gets the indexes when it is migrated)."""
    with readings_db.transaction(db):
        db.execute(SCHEMA[0])
        if "times" not in {row[1] for row in db.execute("PRAGMA table_info(refusals)")}:
            db.execute(TIMES)
        for statement in SCHEMA[1:] + (() if readings_db.first_form(db) else INDEXES):
            db.execute(statement)


class RefusalLog:
    """The upload server's writer of the log, on a connection of its own: a refusal does not
    wait for an upload's write, and is written without waiting for the disk."""

    def __init__(self, path):
        self.db = sqlite3.connect(path, timeout=readings_db.BUSY_TIMEOUT, isolation_level=None,
                                  check_same_thread=False)
        self.db.execute("PRAGMA synchronous = NORMAL")
        prepare(self.db)
        self.lock = threading.Lock()
        self.minute, self.keys, self.rows = None, set(), collections.Counter()

    def record(self, address, sent_station, status, reason):
        """Logs a refusal; a database error is left to the server's log line."""
        at = readings_db.iso(readings_db.now())
        key = (address, sent_station[:MAX_STATION_ID], reason[:MAX_REASON])
        with self.lock:
            if at[:16] != self.minute:
                self.minute, self.keys, self.rows = at[:16], set(), collections.Counter()
            if key in self.keys:
                return
            counted = self.rows[address] >= ROWS_PER_MINUTE
            if not counted:
                self.rows[address] += 1
                if len(self.keys) < KEYS_KEPT:
                    self.keys.add(key)
            station = station_id(key[1]) if status in WHOLE_FORM else None
            try:
                with readings_db.transaction(self.db):
                    if counted:
                        self.db.execute(COUNT, (at[:16], at, address, "-", None, status, FURTHER))
                        return
                    added = self.db.execute(INSERT, (at[:16], at, *key[:2], station, status,
                                                     key[2]))
                    if added.rowcount:
                        self.db.execute(TRIM_ADDRESS, (address, address, ADDRESS_CAP))
                        self.db.execute(TRIM, (added.lastrowid - CAP,))
            except sqlite3.Error:
                pass
