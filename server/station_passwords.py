"""The stations file: one line "station_id = secret" per station; # or ; starts a comment line.

A station id is a decimal number from 1 to 2147483647, leading zeros allowed; its canonical
form (the number) keys everything. A secret is a salted PBKDF2-SHA256 hash,
"pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash in hex), which PHP's hash_pbkdf2 checks as
well; "!" before a hash disables the station, "$weak" after it marks the hash of a password the
tool did not make (an old one, maybe short). Any other secret is a password in the clear, the
file's first form, still read (server/stations.py rewrites such a file hashed).
"""

import fcntl
import hashlib
import hmac
import os
import re
import secrets
import string
import sys
import tempfile
import time
from dataclasses import dataclass

ITERATIONS = 20000  # a check costs about 12 ms (see server/README.md)
HASHED = re.compile(
    r"(!?)pbkdf2-sha256\$([1-9][0-9]{0,8})\$([0-9a-f]{32})\$([0-9a-f]{64})(\$weak)?")
WEAK = "$weak"
DIGITS = re.compile(r"[0-9]+")
LARGEST_STATION = 2**31 - 1
LOCK_WAIT = 5.0  # seconds a change of the file waits for another one's lock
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

    @property
    def weak(self):
        """A password the tool did not make: in the clear, or hashed from one."""
        return not self.hashed or self.secret.endswith(WEAK)

    def matches(self, password):
        """The time of one hash whatever the secret (one in the clear costs the stand-in's), so
        that no kind of secret answers sooner; a disabled station's password matches nothing."""
        hashed = HASHED.fullmatch(self.secret)
        if not hashed:
            STAND_IN.matches(password)
            return hmac.compare_digest(password.encode(), self.secret.encode())
        iterations, salt, expected = int(hashed[2]), bytes.fromhex(hashed[3]), hashed[4]
        computed = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations).hex()
        return hmac.compare_digest(computed, expected) and not hashed[1]


STAND_IN = Entry("pbkdf2-sha256$%d$%s$%s" % (ITERATIONS, "0" * 32, "0" * 64))


def station_id(text):
    """The station id that text spells (decimal digits, leading zeros allowed), or None."""
    if not DIGITS.fullmatch(text):
        return None
    digits = text.lstrip("0")
    if not digits or len(digits) > len(str(LARGEST_STATION)) or int(digits) > LARGEST_STATION:
        return None
    return int(digits)


def hash_password(password, iterations=ITERATIONS, weak=False):
    salt = secrets.token_bytes(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations).hex()
    return f"pbkdf2-sha256${iterations}${salt.hex()}${digest}" + (WEAK if weak else "")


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
    if not separator or not secret or not DIGITS.fullmatch(station):
        raise ValueError("expected 'station_id = password'")
    if station_id(station) is None:
        raise ValueError(f"station id not a number from 1 to {LARGEST_STATION}")
    return Line(text, station_id(station), Entry(secret))


def read_text(path):
    """The file's text, a byte order mark read as nothing; OSError also when the file changed
    while it was read (written in place by an editor: maybe torn)."""
    with open(path, encoding="utf-8-sig", errors="surrogateescape") as file:
        before = os.fstat(file.fileno())
        text = file.read()
        if version(os.stat(path)) != version(before):
            raise OSError(0, "changed while read")
    return text, version(before)


def version(status):
    return (status.st_mtime_ns, status.st_size, status.st_ino)


def read_lines(path):
    """The file's lines and its problems ("FILE:N: what"): bad lines and repeated ids, of
    which only the first entry counts."""
    return parse_lines(path, read_text(path)[0])


def parse_lines(path, content):
    lines, problems, seen = [], [], set()
    for number, text in enumerate(content.splitlines(), 1):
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


class changing:
    """Holds the lock beside the file (FILE.lock) while a change is read, made and written,
    so that changes made at once each see the one before; SystemExit after wait seconds."""

    def __init__(self, path, wait=LOCK_WAIT):
        self.path, self.wait = path, wait

    def __enter__(self):
        self.lock = open(f"{self.path}.lock", "a")
        deadline = time.monotonic() + self.wait
        while True:
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    self.lock.close()
                    raise SystemExit(f"{self.path}: another change holds {self.path}.lock for "
                                     f"more than {self.wait:g} s; nothing changed") from None
                time.sleep(0.02)

    def __exit__(self, *_):
        self.lock.close()
        return False


def write_lines(path, lines, owner=None):
    replace_file(path, "".join(line.text + "\n" for line in lines), owner=owner)


def replace_file(path, text, mode=0o600, owner=None):
    """Replaces the file at once, with its owner and mode (a new one gets mode), so that a
    server never reads it half written: a temporary file of this run's own, renamed over it,
    then the folder synced, so that the new file stays in place after a crash. owner (uid, gid)
    gives it to the server's user instead."""
    folder = os.path.dirname(os.path.abspath(path))
    status = os.stat(path) if os.path.exists(path) else None
    descriptor, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", dir=folder)
    try:
        with open(descriptor, "w", encoding="utf-8", errors="surrogateescape") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        if owner is not None:
            os.chown(temporary, *owner)
        elif status and os.geteuid() == 0:
            os.chown(temporary, status.st_uid, status.st_gid)
        os.chmod(temporary, status.st_mode & 0o777 if status else mode)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    folder_descriptor = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(folder_descriptor)
    finally:
        os.close(folder_descriptor)


class NoStations(Exception):
    """No good set of stations has been read yet."""


class Stations:
    """The stations file as a server reads it: read again whenever it changed, so that a
    station added or rotated works without a restart. A file that is gone, cannot be read,
    changed while read or holds no station keeps the last good set, logged once; before the
    first good set every lookup is NoStations."""

    def __init__(self, path, log=lambda text: print(text, file=sys.stderr, flush=True)):
        self.path, self.log = path, log
        self.version = None  # of the set in use
        self.entries = None
        self.trouble = None  # the problem logged last, logged again only when it changes
        self.known = {}  # (station, secret) -> keyed digest of a password that matched
        self.key = secrets.token_bytes(32)
        self._reload()

    def _reload(self):
        try:
            if version(os.stat(self.path)) == self.version:
                return
            content, found = read_text(self.path)
        except OSError as error:
            return self._keep(error.strerror or str(error))
        lines, problems = parse_lines(self.path, content)
        fresh = entries(lines)
        if not fresh:
            return self._keep("no station")
        for problem in problems:
            self.log(problem)
        # A station whose entry stayed the same keeps its remembered password.
        self.known = {pair: digest for pair, digest in self.known.items()
                      if fresh.get(pair[0]) == Entry(pair[1])}
        self.version, self.entries, self.trouble = found, fresh, None

    def _keep(self, why):
        if why != self.trouble:
            self.trouble = why
            kept = ("the stations read before still count" if self.entries is not None
                    else "no stations read yet: uploads get 503")
            self.log(f"{self.path}: {why}; {kept}")

    def lookup(self, station):
        """The station's entry, None for an unknown station."""
        self._reload()
        if self.entries is None:
            raise NoStations
        return self.entries.get(station)

    def _digest(self, station, password):
        return hmac.new(self.key, f"{station}:{password}".encode(), "sha256").digest()

    def known_password(self, station, entry, password):
        """Whether password matched the station's entry before: no hash to compute."""
        known = self.known.get((station, entry.secret))
        return known is not None and hmac.compare_digest(known, self._digest(station, password))

    def refusal(self, station, entry, password):
        """None when the password is the station's (remembered from then on); else why not.
        Every check of a hash costs the same, known or unknown station."""
        if entry is None:
            STAND_IN.matches(password)
            return "unknown station"
        if not entry.matches(password):
            return "station disabled" if entry.disabled else "wrong password"
        self.known[(station, entry.secret)] = self._digest(station, password)
        return None
