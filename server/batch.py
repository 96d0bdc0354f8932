"""The batch form of the upload (server/BATCH.md): a day's readings in one request, tagged
under a key derived from the station's entry, each reading stored once per (station, stream,
serial) and dated by the station's corrected clock. The reference server's part; process.php's
is php/batch.php, with the same answers and limits.
"""

import hmac
import re
import sqlite3
from dataclasses import dataclass
from datetime import datetime, timezone

import readings_db
from station_passwords import HASHED, NoStations

PATH = "/gsm/batch.php"
VERSION = "1"
MAX_BODY = 4096
KEY_LABEL = b"batch key 1"
TAG_BYTES = 16
ASK = "-"
LARGEST = 2**31 - 1
LATEST_TIME = 2**32 - 1
LARGEST_OFFSET = 900  # minutes east of UTC either way
DAY_MS = 86_400_000

NUMBER = r"0|[1-9][0-9]{0,9}"
SIGNED = r"0|-?[1-9][0-9]{0,10}"
HEAD = re.compile(
    rf"(?P<version>[0-9]{{1,3}}) (?P<station>[1-9][0-9]{{0,9}}) (?P<stream>[0-9a-f]{{32}})"
    rf" (?P<sequence>[1-9][0-9]{{0,9}}) (?P<now>{NUMBER}) (?P<offset>0|-?[1-9][0-9]{{0,2}})"
    rf" (?P<serial>{NUMBER}) (?P<taken>{NUMBER})"
    r" (?P<csq>-|[0-9]{1,3},[0-9]{1,3}) (?P<cbc>-|[0-9]{1,5}(?:,[0-9]{1,5}){0,2})"
    r" (?P<version_text>[0-9A-Za-z.+_-]{1,24}) (?P<exit>-|0|-?[1-9][0-9]{0,9})"
    rf" (?P<waiting>{NUMBER})")
LINE = re.compile(rf"([1-9][0-9]{{0,9}}) ({SIGNED}) ({SIGNED}) ({SIGNED}) ({SIGNED})")
TAG = re.compile(r"[0-9a-f]{32}|-")
INT_RANGE = range(-(2**31), 2**31)

SCHEMA = (
    """CREATE TABLE IF NOT EXISTS streams (
    station_id INTEGER NOT NULL,
    stream_id TEXT NOT NULL,
    highest_sequence INTEGER NOT NULL,
    highest_serial INTEGER NOT NULL,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    clock_offset_ms INTEGER NOT NULL,
    health TEXT NOT NULL,
    PRIMARY KEY (station_id, stream_id)
)""",
    "CREATE UNIQUE INDEX IF NOT EXISTS uploads_serial ON uploads (station_id, stream_id, serial)",
    "CREATE INDEX IF NOT EXISTS uploads_station_reading ON uploads (station_id, reading_at)",
)
COLUMNS = (("stream_id", "TEXT"), ("serial", "INTEGER"), ("taken_at", "TEXT"),
           ("taken_corrected", "TEXT"), ("reading_at", "TEXT"))


class Conflict(Exception):
    """Serials back with other content: the batch stores nothing."""


class Refused(Exception):
    """A batch answered with status and no body; why goes to the log."""

    def __init__(self, status, why):
        super().__init__(why)
        self.status, self.why = status, why


@dataclass
class Reading:
    serial: int
    hour: int
    block: int
    value: int
    taken: int  # as sent, Unix seconds of the station's clock

    def in_range(self):
        return all(number in INT_RANGE for number in (self.hour, self.block, self.value))


@dataclass
class Batch:
    station: int
    stream: str
    sequence: int
    now: int
    offset: int  # the station's UTC offset, minutes
    health: str
    readings: list
    signed: bytes  # the bytes the tag covers
    tag: str


def parse(body):
    """A Batch; Refused(400) for anything that does not keep to the grammar."""
    try:
        text = body.decode("ascii")
    except UnicodeDecodeError:
        raise Refused(400, "batch not ASCII") from None
    lines = text.split("\n")
    if len(lines) < 4 or lines[-1] != "":
        raise Refused(400, "batch not a head, readings and a tag, each ended by LF")
    head = HEAD.fullmatch(lines[0])
    if not head:
        raise Refused(400, "batch head malformed")
    if head["version"] != VERSION:
        raise Refused(400, f"batch version {head['version']} unknown")
    if not TAG.fullmatch(lines[-2]):
        raise Refused(400, "batch tag malformed")
    numbers = {name: int(head[name]) for name in ("station", "sequence", "now", "offset",
                                                   "serial", "taken")}
    if (numbers["station"] > LARGEST or numbers["sequence"] > LARGEST
            or abs(numbers["offset"]) > LARGEST_OFFSET or numbers["serial"] > LARGEST
            or max(numbers["now"], numbers["taken"]) > LATEST_TIME or head["stream"] == "0" * 32
            or (head["exit"] != "-" and int(head["exit"]) not in INT_RANGE)
            or int(head["waiting"]) > LARGEST):
        raise Refused(400, "batch head out of range")
    serial, taken, readings = numbers["serial"], numbers["taken"], []
    for number, line in enumerate(lines[1:-2], 2):
        match = LINE.fullmatch(line)
        if not match:
            raise Refused(400, f"batch line {number} malformed")
        step, hour, block, value, later = map(int, match.groups())
        serial, taken = serial + step, taken + later
        if serial > LARGEST or not 0 <= taken <= LATEST_TIME:
            raise Refused(400, f"batch line {number} out of range")
        readings.append(Reading(serial, hour, block, value, taken))
    health = " ".join(head[name] for name in ("csq", "cbc", "version_text", "exit", "waiting"))
    return Batch(numbers["station"], head["stream"], numbers["sequence"], numbers["now"],
                 numbers["offset"], health, readings,
                 "\n".join(lines[:-2]).encode() + b"\n", lines[-2])


def logged_station(body):
    """The station id of a batch for the log: the second word of its head, "-" without."""
    words = body[:64].split(b" ", 2)
    return words[1].decode() if len(words) > 2 and words[1].isdigit() else "-"


def key_of(secret):
    """K of a hashed entry: HMAC-SHA256 under its PBKDF2 value's raw bytes."""
    hashed = HASHED.fullmatch(secret)
    return hmac.new(bytes.fromhex(hashed[4]), KEY_LABEL, "sha256").digest()


def tag(key, data):
    return hmac.new(key, data, "sha256").digest()[:TAG_BYTES].hex()


def usable(entry):
    """None when the entry may send batches, else the refusal's reason."""
    if entry is None:
        return "unknown station"
    if entry.disabled:
        return "station disabled"
    if entry.weak:
        return "weak secret: batches need a password the tool made (rotate)"
    return None


def salt_reply(secret):
    """The 401's body: what the station needs to derive K from its password."""
    hashed = HASHED.fullmatch(secret)
    return f"salt {hashed[2]} {hashed[3]}\n".encode()


def reading_time(taken_ms, offset, hour):
    """The start of the latest local hour `hour` (offset minutes east of UTC) that begins at
    or before taken_ms (corrected, Unix ms); None for an hour outside 0 to 23."""
    if not 0 <= hour <= 23:
        return None
    local = taken_ms + offset * 60000
    start = local // DAY_MS * DAY_MS + hour * 3_600_000
    if start > local:
        start -= DAY_MS
    return start - offset * 60000


def iso_ms(milliseconds):
    return readings_db.iso(datetime.fromtimestamp(milliseconds / 1000, timezone.utc))


def reply_body(key, sent_tag, ok, state, highest, now, refused):
    """The reply's body, tagged over the request's tag and every byte before the tag."""
    text = ("OK\n" if ok else "") + f"{state} {highest} {now}\n" + "".join(
        f"{serial} {reason}\n" for serial, reason in refused)
    data = text.encode()
    return data + tag(key, sent_tag.encode() + b"\n" + data).encode() + b"\n"


def prepare(db):
    """The batch columns of uploads and the table streams, made where missing."""
    with readings_db.transaction(db):
        present = {row[1] for row in db.execute("PRAGMA table_info(uploads)")}
        for name, kind in COLUMNS:
            if name not in present:
                db.execute(f"ALTER TABLE uploads ADD COLUMN {name} {kind}")
        for statement in SCHEMA:
            db.execute(statement)


def store(db, batch, address, arrival_ms):
    """Stores the batch in one transaction: (state, highest serial, refused [(serial, why)]),
    state "seen" for a sequence number not above the stream's highest and "conflict" for
    serials back with other content (both store nothing), else "new"."""
    try:
        with readings_db.transaction(db):
            return add(db, batch, address, arrival_ms)
    except Conflict as conflict:
        return ("conflict", *conflict.args)


def add(db, batch, address, arrival_ms):
    received = iso_ms(arrival_ms)
    offset_ms = arrival_ms - batch.now * 1000
    row = db.execute("SELECT highest_sequence, highest_serial FROM streams WHERE"
                     " station_id = ? AND stream_id = ?", (batch.station, batch.stream)).fetchone()
    highest = row[1] if row else 0
    if row and batch.sequence <= row[0]:
        return "seen", highest, []
    refused, conflicts, fresh = [], [], []
    for reading in batch.readings:
        if not reading.in_range():
            refused.append((reading.serial, "range"))
            continue
        found = db.execute("SELECT id, hour, block_id, data, taken_at FROM uploads WHERE"
                           " station_id = ? AND stream_id = ? AND serial = ?",
                           (batch.station, batch.stream, reading.serial)).fetchone()
        if found is None:
            fresh.append(reading)
        elif found[1:] != (reading.hour, reading.block, reading.value,
                           iso_ms(reading.taken * 1000)):
            conflicts.append((reading.serial, "conflict"))
        else:  # sent again under a new sequence number: one more arrival
            db.execute("UPDATE uploads SET arrivals = arrivals + 1, last_arrival = ?"
                       " WHERE id = ?", (received, found[0]))
            db.execute("INSERT INTO arrivals (upload_id, received_at, address) VALUES (?, ?, ?)",
                       (found[0], received, address))
    if conflicts:
        raise Conflict(highest, conflicts)
    for reading in fresh:
        corrected = reading.taken * 1000 + offset_ms
        dated = reading_time(corrected, batch.offset, reading.hour)
        upload = db.execute(
            "INSERT INTO uploads (station_id, hour, block_id, data, received_at, last_arrival,"
            " arrivals, stream_id, serial, taken_at, taken_corrected, reading_at)"
            " VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?)",
            (batch.station, reading.hour, reading.block, reading.value, received, received,
             batch.stream, reading.serial, iso_ms(reading.taken * 1000), iso_ms(corrected),
             None if dated is None else iso_ms(dated))).lastrowid
        db.execute("INSERT INTO arrivals (upload_id, received_at, address) VALUES (?, ?, ?)",
                   (upload, received, address))
    stored = [reading.serial for reading in batch.readings if reading.in_range()]
    highest = max([highest, *stored])
    db.execute("INSERT INTO streams (station_id, stream_id, highest_sequence, highest_serial,"
               " first_seen, last_seen, clock_offset_ms, health) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
               " ON CONFLICT (station_id, stream_id) DO UPDATE SET highest_sequence ="
               " excluded.highest_sequence, highest_serial = excluded.highest_serial,"
               " last_seen = excluded.last_seen, clock_offset_ms = excluded.clock_offset_ms,"
               " health = excluded.health",
               (batch.station, batch.stream, batch.sequence, highest, received, received,
                offset_ms, batch.health))
    return "new", highest, refused


class Batches:
    """The reference server's batch path: the stations, the readings' store (upload_server's
    Store), the rates of the form's limits; K cached per entry, so that a tag costs two HMACs
    and no hash."""

    def __init__(self, stations, store, verified, hashing):
        self.stations, self.store = stations, store
        self.verified, self.hashing = verified, hashing
        self.keys = {}  # secret -> K
        self.prepared = False
        with store.lock:
            if not store.pending:
                self._prepare()

    def _prepare(self):
        prepare(self.store.db)
        self.prepared = True

    def answer(self, body, address, began):
        """(status, reply body, what to log); Refused for an answer without a body, the
        store's HttpError(503) while its database is of the first form."""
        batch = parse(body)
        try:
            entry = self.stations.lookup(batch.station)
        except NoStations:
            raise Refused(503, "no stations file read yet") from None
        why = usable(entry)
        if why is None and batch.tag == ASK:
            if not self.hashing.take(address, began):
                raise Refused(429, "over the salt questions/s from one address")
            return 401, salt_reply(entry.secret), "salt asked"
        if why:
            raise Refused(403, why)
        key = self.keys.get(entry.secret)
        if key is None:
            if len(self.keys) > 100_000:
                self.keys.clear()
            key = self.keys[entry.secret] = key_of(entry.secret)
        if batch.tag == ASK or not hmac.compare_digest(tag(key, batch.signed), batch.tag):
            raise Refused(403, "batch tag does not hold")
        if not self.verified.take((address, batch.station), began):
            raise Refused(429, "over 20 requests/s of a verified station from one address")
        arrival = readings_db.now()
        arrival_ms = int(arrival.timestamp() * 1000)
        try:
            with self.store.lock:
                self.store.ready()
                if not self.prepared:
                    self._prepare()
                state, highest, refused = store(self.store.db, batch, address, arrival_ms)
        except sqlite3.Error as error:
            raise Refused(500, f"database error: {error}") from None
        status = 409 if state == "conflict" else 200
        data = reply_body(key, batch.tag, status == 200, state, highest, arrival_ms // 1000,
                          refused)
        return status, data, (f"batch stream={batch.stream} sequence={batch.sequence}"
                              f" lines={len(batch.readings)} {state}"
                              + "".join(f" {serial}:{why}" for serial, why in refused))
