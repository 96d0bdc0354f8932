"""The simulator's transcript, which is also the form of the uploader's trace file: one JSON
object per line, flushed as it is written.

Every record has "t" (seconds since the start of the run, monotonic; the simulator's to 0.1 ms,
the uploader's to 1 ms) and "dir":

    run      the first line of each run: "program" (modem-sim or uploader), "wall" (the
             UTC time of the start, ISO 8601), and the program's "argv" or its "version"
             and "settings" (secrets masked)
    in       bytes the uploader wrote to the port (in the uploader's trace: one write)  "data"
    out      bytes the module wrote to the port (in the uploader's trace: bytes read)   "data"
    cmd      one complete command line, without its CR (simulator)                     "data"
    tcp-out  bytes the module sent to the server (simulator)                           "data"
    tcp-in   bytes the server sent to the module (simulator)                           "data"
    sms      a message taken by AT+CMGS (simulator)                                    "to", "data"
    event    something the module did or saw, or the uploader's trace notes            "what"
             and details

"in" and "out" records may name what they belong to in "of" (the command, or the command
whose answer is read; a text, secrets masked), and an "in" record the stretches of its data
that are masked in "masked": [[offset, length], ...], each byte of them an asterisk. The
uploader masks the PIN and the password so; the simulator records them in clear.

Byte strings are stored as JSON strings with one code point per byte (Latin-1), so that
every byte, NUL and 0x80..0xFF included, survives and reads back exactly.

The simulator's events ("what"): start, ready, port-open, port-closed, kept (a connection kept
at start), connecting, connected, connect-failed, closed (peer closed), close (AT+CIPCLOSE),
shut (AT+CIPSHUT), send-cancelled (ESC in the data), send-lost, reply-lost, dropped, restored,
restart (its "announce": short, long or silent), sim-ready (after --sim-busy), reply-kept
(--manual-receive), silent, unplugged, replay-differs, stop. In the uploader's trace: trace-stopped (the
run alone passed trace_limit); the traces kept as tests end with an end event (its exit code,
outcome and gprs.log; see tests/integration/test_traces.py).
"""

import datetime
import json
import os
import time


def wall_time():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def encode(data):
    return bytes(data).decode("latin-1")


def decode(text):
    return text.encode("latin-1")


def private(path, flags):
    """Opens for the owner alone, also a file that was there before: the PIN and the
    password cross the line in clear."""
    fd = os.open(path, flags, 0o600)
    os.fchmod(fd, 0o600)
    return fd


class Writer:
    def __init__(self, path, clock):
        self._file = open(path, "w", encoding="ascii", opener=private) if path else None
        self._clock = clock

    def write(self, direction, data=None, **fields):
        if self._file is None:
            return
        record = {"t": round(self._clock(), 4), "dir": direction}
        if data is not None:
            record["data"] = encode(data)
        record.update(fields)
        self._file.write(json.dumps(record) + "\n")
        self._file.flush()

    def close(self):
        if self._file is not None:
            self._file.close()
            self._file = None


def read(path):
    """All complete records of a transcript; a half-written last line is left out."""
    records = []
    with open(path, encoding="ascii") as file:
        for line in file:
            if line.endswith("\n"):
                records.append(json.loads(line))
    return records


def runs(records):
    """The records of each run, split at the "run" header lines; the records before the first
    header (a transcript without headers) are a run of their own."""
    runs = []
    for record in records:
        if record["dir"] == "run" or not runs:
            runs.append([])
        runs[-1].append(record)
    return runs


def commands(records):
    """The command lines the module received, in order, each without its CR."""
    return [r["data"] for r in records if r["dir"] == "cmd"]


def stream(records, direction):
    """All bytes of one direction ("in", "out", "tcp-out", "tcp-in") joined."""
    return b"".join(decode(r["data"]) for r in records if r["dir"] == direction)


def tcp_sent(records):
    """The bytes the module sent over TCP, that is the uploader's requests as sent."""
    return stream(records, "tcp-out")


def messages(records):
    """The text messages taken by AT+CMGS, as (destination, text) pairs."""
    return [(r["to"], r["data"]) for r in records if r["dir"] == "sms"]


def events(records, what=None):
    return [r for r in records if r["dir"] == "event" and what in (None, r["what"])]


def wait_for(path, predicate, timeout):
    """Polls the transcript until predicate(records) holds; returns the records or None."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            records = read(path)
        except FileNotFoundError:
            records = []
        if predicate(records):
            return records
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.02)
