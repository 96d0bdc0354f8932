"""The refusal log in the readings database: the servers' refused attempts, for the operator's
status (server/stations.py status, the status page), with the indexes that the status reads.

It is bounded: at most one row per address, station id as sent and reason in a minute (the
first of them), and at most CAP rows, the oldest going first. A flood of refusals so costs at
most one write per address, station id and reason a minute, and the table's size stays fixed.
server/php/refusal_log.php keeps the same table.
"""

import sqlite3
import threading

import readings_db
from station_passwords import station_id

CAP = 100_000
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
    UNIQUE (minute, address, station_id, reason)
)""",
    "CREATE INDEX IF NOT EXISTS refusals_station ON refusals (station, at)",
)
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
TRIM = "DELETE FROM refusals WHERE id <= ?"
MAX_STATION_ID, MAX_REASON = 64, 200  # characters kept of what a request sent
KEYS_KEPT = 10_000  # keys of the current minute remembered, so that repeats cost no write


def prepare(db):
    """The refusal table and the status's indexes, made where missing (a database of the first
    form gets the indexes when it is migrated)."""
    with readings_db.transaction(db):
        for statement in SCHEMA + (() if readings_db.first_form(db) else INDEXES):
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
        self.minute, self.keys = None, set()

    def record(self, address, sent_station, status, reason):
        """Logs a refusal; a database error is left to the server's log line."""
        at = readings_db.iso(readings_db.now())
        key = (address, sent_station[:MAX_STATION_ID], reason[:MAX_REASON])
        with self.lock:
            if at[:16] != self.minute:
                self.minute, self.keys = at[:16], set()
            if key in self.keys:
                return
            if len(self.keys) < KEYS_KEPT:
                self.keys.add(key)
            try:
                with readings_db.transaction(self.db):
                    added = self.db.execute(INSERT, (at[:16], at, *key[:2],
                                                     station_id(key[1]), status, key[2]))
                    if added.rowcount:
                        self.db.execute(TRIM, (added.lastrowid - CAP,))
            except sqlite3.Error:
                pass
