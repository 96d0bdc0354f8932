"""A station's side of the batch form (server/BATCH.md), written from the document alone, so
that the uploader's own implementation can be checked against it byte for byte.

    key = batch_key(pbkdf2_value(password, salt, iterations))
    body = batch_body(station=7, stream="5f...", sequence=1, now=1767614400, offset=60,
                      lines=[Line(serial=1, hour=13, block=2, value=417, taken=1767610800)],
                      health=Health(), key=key)
    data = request("localhost", body)
    reply = read_reply(reply_body, key, request_tag(body))   # ValueError for a bad tag
"""

import hashlib
import hmac
from dataclasses import dataclass, field

VERSION = 1
PATH = "/gsm/batch.php"
KEY_LABEL = b"batch key 1"
TAG_BYTES = 16  # of HMAC-SHA256, written as 32 lower-case hex digits
ASK = "-"  # the tag of a batch sent to learn the salt (answered 401)


@dataclass
class Line:
    serial: int
    hour: int
    block: int
    value: int
    taken: int  # the station's UTC take-over time, Unix seconds


@dataclass
class Health:
    csq: str = "-"  # AT+CSQ's "rssi,ber"
    cbc: str = "-"  # the start-up's AT+CBC values, comma-separated
    version: str = "-"  # the uploader's version
    exit: str = "-"  # the previous run's exit code
    waiting: int = 0  # lines left in the outbox beside this batch

    def fields(self):
        return [self.csq, self.cbc, self.version, str(self.exit), str(self.waiting)]


@dataclass
class Reply:
    state: str  # new, seen or conflict
    highest: int  # the highest serial stored for the stream
    time: int  # the server's UTC, Unix seconds
    refused: dict = field(default_factory=dict)  # serial -> reason
    ok: bool = False  # the line OK came first


def pbkdf2_value(password, salt, iterations):
    """The stations file's hash of the password: the raw 32 bytes."""
    return hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)


def batch_key(value):
    return hmac.new(value, KEY_LABEL, "sha256").digest()


def tag(key, data):
    return hmac.new(key, data, "sha256").digest()[:TAG_BYTES].hex()


def batch_body(station, stream, sequence, now, offset, lines, health, key, base=None):
    """The body: the head line, one line per reading, the tag line. base is (serial, time)
    that the first line counts from: by default the serial before the first and the first
    line's take-over time."""
    serial, taken = base or (lines[0].serial - 1, lines[0].taken)
    head = [str(VERSION), str(station), stream, str(sequence), str(now), str(offset),
            str(serial), str(taken), *health.fields()]
    text = " ".join(head) + "\n"
    for line in lines:
        text += f"{line.serial - serial} {line.hour} {line.block} {line.value} " \
                f"{line.taken - taken}\n"
        serial, taken = line.serial, line.taken
    data = text.encode("ascii")
    return data + (ASK if key is None else tag(key, data)).encode() + b"\n"


def request_tag(body):
    return body.rstrip(b"\n").rsplit(b"\n", 1)[1].decode()


def request(host, body):
    """The request: the shortest head, CR LF after each of its lines."""
    return (f"POST {PATH} HTTP/1.1\r\nHost:{host}\r\nContent-Length:{len(body)}\r\n\r\n"
            .encode() + body)


def read_reply(body, key, sent_tag):
    """The reply body of a 200 or 409 as a Reply; ValueError when its tag does not hold."""
    lines = body.split(b"\n")
    if len(lines) < 3 or lines[-1] != b"":
        raise ValueError("not a batch reply")
    signed = b"\n".join(lines[:-2]) + b"\n"
    if not hmac.compare_digest(tag(key, sent_tag.encode() + b"\n" + signed),
                               lines[-2].decode("ascii", "replace")):
        raise ValueError("reply tag does not hold")
    fields = [line.decode("ascii").split(" ") for line in lines[:-2]]
    ok = fields[0] == ["OK"]
    state, highest, time = fields[1 if ok else 0]
    refused = {int(serial): reason for serial, reason in fields[2 if ok else 1:]}
    return Reply(state, int(highest), int(time), refused, ok)


def salt_of(body):
    """(iterations, salt) from a 401's body "salt ITERATIONS SALT"."""
    word, iterations, salt = body.decode("ascii").split()
    if word != "salt":
        raise ValueError("not a salt reply")
    return int(iterations), bytes.fromhex(salt)


def reading_time(taken, offset_ms, utc_offset, hour):
    """The reading time in Unix milliseconds, None for an hour outside 0 to 23: the start of
    the latest local hour `hour` (by utc_offset minutes) that begins at or before the
    corrected take-over time."""
    if not 0 <= hour <= 23:
        return None
    local = taken * 1000 + offset_ms + utc_offset * 60000
    start = local // 86400000 * 86400000 + hour * 3600000
    if start > local:
        start -= 86400000
    return start - utc_offset * 60000
