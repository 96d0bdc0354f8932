"""A readings database of the first form (table uploads with one row per line for ever, a
uniqueness key on the values) moved to readings and arrivals in bounded batches, each its own
short transaction, so that a server of either form goes on writing in between.

The new tables are built beside the old one, with their indexes, as migrating_uploads and
migrating_arrivals; the rows copied so far are the state, so a run that stops is resumed by
the next. The last step copies what came meanwhile and renames the tables in one transaction;
the old table is dropped after it. A reading of the first form becomes a reading with one
arrival, of an unknown address.
"""

import re

import readings_db
import refusal_log

BATCH = 20_000  # rows per transaction: well under a second
INLINE = 50_000  # a database this small is migrated by the server itself when it opens it
UPLOADS, ARRIVALS, OLD = "migrating_uploads", "migrating_arrivals", "uploads_first_form"
STEP = "stations.py migrate --db FILE"
PENDING = f"the database is of the first form: run {STEP}"


def small(db):
    """Whether the old table has at most INLINE rows; counted no further than that."""
    return db.execute(f"SELECT COUNT(*) FROM (SELECT 1 FROM uploads LIMIT {INLINE + 1})"
                      ).fetchone()[0] <= INLINE


def new_tables():
    """The new form's tables and indexes under the names they are built with."""
    names = {"uploads": UPLOADS, "arrivals": ARRIVALS}
    return [re.sub(r"\b(EXISTS|ON|REFERENCES) (uploads|arrivals) \(",
                   lambda match: f"{match[1]} {names[match[2]]} (", statement)
            for statement in readings_db.SCHEMA + refusal_log.INDEXES]


def migrate(db, progress=lambda copied, total: None):
    """Migrates the database if it is of the first form, reporting progress(copied, total)
    after each batch; resumable at any point."""
    if not readings_db.first_form(db):
        if db.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (OLD,)).fetchone():
            db.execute(f"DROP TABLE {OLD}")
        return
    with readings_db.transaction(db):
        for statement in new_tables():
            db.execute(statement)
    done = db.execute(f"SELECT COUNT(*) FROM {UPLOADS}").fetchone()[0]
    total = db.execute("SELECT COUNT(*) FROM uploads").fetchone()[0]
    db.execute("PRAGMA cache_size = -65536")  # 64 MiB: the indexes grow in random order
    while True:
        with readings_db.transaction(db):
            copied = copy_batch(db)
            if copied < BATCH:
                db.execute(f"ALTER TABLE uploads RENAME TO {OLD}")
                db.execute(f"ALTER TABLE {UPLOADS} RENAME TO uploads")
                db.execute(f"ALTER TABLE {ARRIVALS} RENAME TO arrivals")
        done += copied
        progress(done, max(total, done))
        if copied < BATCH:
            break
    db.execute(f"DROP TABLE {OLD}")


def copy_batch(db):
    """Copies the next BATCH rows of the old table, in id order; how many."""
    last = db.execute(f"SELECT IFNULL(MAX(id), 0) FROM {UPLOADS}").fetchone()[0]
    rows = f"FROM uploads WHERE id > ? ORDER BY id LIMIT {BATCH}"
    copied = db.execute(
        f"INSERT INTO {UPLOADS} (id, station_id, hour, block_id, data, received_at,"
        f" last_arrival, arrivals) SELECT id, station_id, hour, block_id, data, received_at,"
        f" received_at, 1 {rows}", (last,)).rowcount
    db.execute(f"INSERT INTO {ARRIVALS} (upload_id, received_at, address)"
               f" SELECT id, received_at, '' {rows}", (last,))
    return copied
