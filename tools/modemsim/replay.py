"""The module's side of one recorded run, played back to the uploader.

A run of a trace is its "in" records (what the uploader wrote, one record a write) and its
"out" records (what the module sent). Each piece of "out" is due a recorded delay after the
end of the write before it; played back, it is due as long after the uploader's bytes up to
that write's end have all arrived, and the pieces keep their order. The uploader's bytes are
compared with the recorded ones as they come; a masked stretch matches any bytes of its length.
"""

import re
import sys

from . import transcript

REPLAYED, DIFFERS, SHORT = 0, 3, 4  # exit codes; 2 is a bad command line or trace
SHOWN = 60  # most bytes shown of what was expected and what came instead
GOT_WAIT = 0.5  # seconds the differing write has to come whole before it is reported
SECRETS = (re.compile(rb"(?<=AT\+CPIN=)[^\r]*", re.I), re.compile(rb"(?<=password=)[^&]*"))


class TraceError(Exception):
    pass


def masked_secrets(data):
    """The bytes with the PIN and the password each shown as asterisks, keeping lengths."""
    for pattern in SECRETS:
        data = pattern.sub(lambda match: b"*" * len(match.group()), data)
    return data


def shown(data):
    """Bytes as a quoted text: printable ASCII as it is, the rest escaped."""
    text = "".join(chr(b) if 0x20 <= b < 0x7F and b not in b'"\\' else
                   {0x0D: "\\r", 0x0A: "\\n", 0x22: '\\"', 0x5C: "\\\\"}.get(b, f"\\x{b:02x}")
                   for b in data)
    return f'"{text}"'


class Script:
    """One run of a trace: the writes expected, the masked positions, and the answers as
    (position in the writes, delay, bytes)."""

    def __init__(self, records):
        self.expected = bytearray()
        self.free = bytearray()  # 1 where a masked byte matches anything
        self.writes = []  # (start, end, of) of each write
        self.answers = []
        last_write = 0.0
        for record in records:
            data = transcript.decode(record.get("data", ""))
            if record["dir"] == "in":
                start = len(self.expected)
                self.expected += data
                self.free += bytes(len(data))
                for offset, length in record.get("masked", []):
                    self.free[start + offset:start + offset + length] = b"\1" * length
                self.writes.append((start, len(self.expected), record.get("of")))
                last_write = record["t"]
            elif record["dir"] == "out" and data:
                self.answers.append((len(self.expected), max(0.0, record["t"] - last_write),
                                     data))

    def write_at(self, position):
        """The number (from 1) and the record of the write that holds the position."""
        for number, write in enumerate(self.writes, 1):
            if write[0] <= position < write[1]:
                return number, write
        return len(self.writes) + 1, (len(self.expected), len(self.expected), None)


def load(path, number):
    """The script of run number (from 1; None: the last) of a trace."""
    try:
        runs = transcript.runs(transcript.read(path))
    except (OSError, ValueError, KeyError) as error:
        raise TraceError(f"cannot read the trace {path}: {error}") from None
    if not runs:
        raise TraceError(f"{path} holds no run")
    if number is None:
        number = len(runs)
    if not 1 <= number <= len(runs):
        raise TraceError(f"{path} holds {len(runs)} run(s), not a run {number}")
    return Script(runs[number - 1]), number


class Replay:
    """Stands in for the module: the runtime feeds it the port's bytes (feed) and tells it
    how many programs have the port open (port_users); it ends the runtime with its verdict."""

    def __init__(self, script, io, name):
        self.s = script
        self.io = io
        self.name = name  # "run N of TRACE", for the reports
        self.position = 0  # bytes of the writes that have come as expected
        self.due = []  # when each answer whose write has come is due, in the answers' order
        self.played = 0
        self.differing = None  # (position, bytes that came from it on) once a write differs
        self._reached()

    # The port.

    def feed(self, data):
        if self.differing is not None:
            return self._collect(data)
        for index, byte in enumerate(data):
            position = self.position
            if position >= len(self.s.expected) or not (
                    self.s.free[position] or byte == self.s.expected[position]):
                self._differs(data[index:])
                return
            self.position += 1
        self._reached()

    def port_users(self, users):
        """The last close of the port ends the replay, with its verdict."""
        if users == 0 and self.differing is None:
            self.io.stop(self.verdict())

    def verdict(self):
        """The exit code; a replay that ends short says where."""
        if self.differing is not None:
            return DIFFERS
        if self.position == len(self.s.expected):
            return REPLAYED
        number, (start, end, of) = self.s.write_at(self.position)
        self._report(f"the uploader wrote {self.position} of the {len(self.s.expected)} "
                     f"bytes of {self.name}; next expected: write {number}"
                     f"{self._of(of)}, {shown(self.s.expected[self.position:end][:SHOWN])}")
        return SHORT

    # The answers.

    def _reached(self):
        """Answers whose write has now come whole become due; then the due ones go out."""
        now = self.io.now()
        while (len(self.due) < len(self.s.answers)
               and self.s.answers[len(self.due)][0] <= self.position):
            self.due.append(now + self.s.answers[len(self.due)][1])
            self.io.later(self.due[-1] - now, self._play)
        self._play()

    def _play(self):
        while (self.differing is None and self.played < len(self.due)
               and self.due[self.played] <= self.io.now()):
            self.io.emit(self.s.answers[self.played][2])
            self.played += 1

    # A difference.

    def _differs(self, data):
        self.differing = (self.position, bytearray())
        self.io.later(GOT_WAIT, self._report_difference)
        self._collect(data)

    def _collect(self, data):
        position, got = self.differing
        if got is None:
            return  # reported
        got += data
        if len(got) >= self._shown_length(position):
            self._report_difference()

    def _shown_length(self, position):
        """The rest of the write that differs, or as much as is shown past the writes' end."""
        return min(SHOWN, self.s.write_at(position)[1][1] - position or SHOWN)

    def _report_difference(self):
        if self.differing is None or self.differing[1] is None:
            return
        position, got = self.differing
        self.differing = (position, None)
        number, (start, end, of) = self.s.write_at(position)
        expected = bytes(self.s.expected[position:end][:SHOWN])
        got = masked_secrets(bytes(self.s.expected[start:position]) + bytes(got))
        got = got[position - start:][:self._shown_length(position)]
        self.io.record("event", what="replay-differs", position=position, write=number,
                       expected=transcript.encode(expected), got=transcript.encode(got))
        where = f"byte {position} (byte {position - start} of write {number}{self._of(of)})"
        self._report(f"the uploader's bytes differ from {self.name} at {where}: expected "
                     f"{shown(expected) if expected else 'the end of the writes'}, "
                     f"got {shown(got)}")
        self.io.stop(DIFFERS)

    @staticmethod
    def _of(of):
        return f", {of}" if of else ""

    def _report(self, text):
        print(f"modem-sim: {text}", file=sys.stderr, flush=True)
