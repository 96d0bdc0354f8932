"""The stations file: one line "station_id = secret" per station; # or ; starts a comment line.

A secret is a salted PBKDF2-SHA256 hash, "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash
in hex), which PHP's hash_pbkdf2 checks as well; "!" before a hash disables the station. Any
other secret is a password in the clear, the file's first form, still read (server/stations.py
rewrites such a file hashed).
"""

import hashlib
import hmac
import os
import re
import secrets
import string
import sys
from dataclasses import dataclass

ITERATIONS = 20000  # a check costs about 10 ms (see server/README.md)
HASHED = re.compile(r"(!?)pbkdf2-sha256\$([1-9][0-9]{0,8})\$([0-9a-f]{32})\$([0-9a-f]{64})")
STATION_ID = re.compile(r"[+-]?[0-9]{1,10}")
PASSWORD_LETTERS = string.ascii_lowercase  # sent as they are by the stations: no encoding
PASSWORD_LENGTH = 20  # the most the stations' request has room for


@dataclass(frozen=True)
class Entry:
    secret: str  # as written in the file

    @property
    def hashed(self):
        return HASHED.fullmatch(self.secret) is not None

    @property
    def disabled(self):
        return self.secret.startswith("!") and self.hashed

    def matches(self, password):
        """Constant time for a given secret; a disabled station's password matches nothing."""
        hashed = HASHED.fullmatch(self.secret)
        if not hashed:
            return hmac.compare_digest(password.encode(), self.secret.encode())
        iterations, salt, expected = int(hashed[2]), bytes.fromhex(hashed[3]), hashed[4]
        computed = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations).hex()
        return hmac.compare_digest(computed, expected) and not hashed[1]


STAND_IN = Entry("pbkdf2-sha256$%d$%s$%s" % (ITERATIONS, "0" * 32, "0" * 64))


def hash_password(password, iterations=ITERATIONS):
    salt = secrets.token_bytes(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations).hex()
    return f"pbkdf2-sha256${iterations}${salt.hex()}${digest}"


def new_password():
    return "".join(secrets.choice(PASSWORD_LETTERS) for _ in range(PASSWORD_LENGTH))


@dataclass
class Line:
    text: str  # without its line end
    station: int | None = None  # None for a comment, an empty or a bad line
    entry: Entry | None = None


def parse_line(text):
    """A Line; ValueError for a line that is neither a station, a comment nor empty."""
    stripped = text.strip()
    if not stripped or stripped[0] in "#;":
        return Line(text)
    station, separator, secret = (part.strip() for part in stripped.partition("="))
    if not separator or not STATION_ID.fullmatch(station) or not secret:
        raise ValueError("expected 'station_id = password'")
    return Line(text, int(station), Entry(secret))


def read_lines(path):
    """The file's lines and its problems ("FILE:N: what"): bad lines and repeated ids, of
    which only the first entry counts."""
    lines, problems, seen = [], [], set()
    with open(path, encoding="utf-8", errors="surrogateescape") as file:
        for number, text in enumerate(file.read().splitlines(), 1):
            try:
                line = parse_line(text)
            except ValueError as error:
                problems.append(f"{path}:{number}: {error}; line skipped")
                lines.append(Line(text))
                continue
            if line.station in seen:
                problems.append(f"{path}:{number}: station {line.station} again; the first "
                                "entry counts")
            seen.add(line.station)
            lines.append(line)
    return lines, problems


def entries(lines):
    """Station id -> Entry, the first line of each id."""
    found = {}
    for line in lines:
        if line.station is not None:
            found.setdefault(line.station, line.entry)
    return found


def write_lines(path, lines):
    """Replaces the file at once, with its owner and mode, so that a server never reads it
    half written."""
    temporary = f"{path}.tmp"
    mode = os.stat(path).st_mode & 0o777 if os.path.exists(path) else 0o600
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with open(descriptor, "w", encoding="utf-8", errors="surrogateescape") as file:
        file.write("".join(line.text + "\n" for line in lines))
        file.flush()
        os.fsync(file.fileno())
    if os.path.exists(path):
        status = os.stat(path)
        if os.geteuid() == 0:
            os.chown(temporary, status.st_uid, status.st_gid)
    os.chmod(temporary, mode)
    os.replace(temporary, path)


class Stations:
    """The stations file as a server reads it: read again whenever it changed, so that a
    station added or rotated works without a restart. A file that cannot be read keeps the
    last good set."""

    def __init__(self, path, log=lambda text: print(text, file=sys.stderr, flush=True)):
        self.path, self.log = path, log
        self.version = None
        self.entries = {}
        self.known = {}  # (station, secret) -> keyed digest of a password that matched
        self.key = secrets.token_bytes(32)
        self._reload()

    def _reload(self):
        try:
            status = os.stat(self.path)
            version = (status.st_mtime_ns, status.st_size, status.st_ino)
            if version == self.version:
                return
            lines, problems = read_lines(self.path)
        except OSError as error:
            if self.version is None:
                raise SystemExit(f"{self.path}: {error.strerror}") from None
            self.log(f"{self.path}: {error.strerror}; the stations read before still count")
            return
        for problem in problems:
            self.log(problem)
        self.version, self.entries, self.known = version, entries(lines), {}
        if not self.entries:
            self.log(f"{self.path}: no station")

    def refusal(self, station, password):
        """None when the password is the station's; else why not. Every check of a hash
        costs the same, known or unknown station; a password that matched before is known
        again at once."""
        self._reload()
        entry = self.entries.get(station)
        if entry is None:
            STAND_IN.matches(password)
            return "unknown station"
        digest = hmac.new(self.key, password.encode(), "sha256").digest()
        if entry.disabled:
            entry.matches(password)
            return "station disabled"
        known = self.known.get((station, entry.secret))
        if known is not None and hmac.compare_digest(known, digest):
            return None
        if not entry.matches(password):
            return "wrong password"
        self.known[(station, entry.secret)] = digest
        return None
