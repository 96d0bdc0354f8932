#!/usr/bin/python3
"""The reference upload server: HTTP/1.1 POST /gsm/process.php into an SQLite database.

It takes the stations' form posts (station_id, password, hour, block_id, data), checks
them, stores each line once and answers in replies short enough for the stations' 50-byte
read windows, as CONTRACT.md states for both servers; and their batches at /gsm/batch.php
(batch.py, BATCH.md). See --help and README.md.
"""

import argparse
import itertools
import math
import os
import re
import selectors
import signal
import socket
import sqlite3
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timezone

import batch
import migration
import readings_db
import refusal_log
import status_page
from connection_slots import (EVICTED, Connection, HttpError, Slots, WaitingRoom,
                              unread_bytes_waiting)
from station_passwords import NoStations, Stations, station_id

PATH = "/gsm/process.php"
FIELDS = ("station_id", "password", "hour", "block_id", "data")
NUMBER_FIELDS = ("station_id", "hour", "block_id", "data")
INTEGER = re.compile(r"[+-]?[0-9]{1,10}")
INT_RANGE = range(-(2**31), 2**31)
REQUEST_LINE = re.compile(rb"([A-Z]+) ([!-~]+) HTTP/(1\.[01])\r?\n")
HEADER_LINE = re.compile(rb"([!#$%&'*+.^_`|~0-9A-Za-z-]+):[ \t]*(.*?)[ \t]*\r?\n")
DIGITS = re.compile(r"[0-9]+")
BACKLOG = 128
WAITING = 512  # connections accepted at most without a slot yet
POLL = 0.1  # how long the accept loop waits before it looks at the slots and the stop flag again
ADMIT_POLL = 0.02  # the same while connections wait for a slot
MAX_HEADER, MAX_BODY = 4096, 1024  # bytes of a request's line and headers, and of its body
DAY = 86400.0
LONGEST_RESEND_WINDOW = 30 * DAY

REASONS = {
    200: "OK",
    400: "Bad Request",
    401: "Unauthorized",
    403: "Forbidden",
    404: "Not Found",
    405: "Method Not Allowed",
    408: "Request Timeout",
    409: "Conflict",
    413: "Too Large",  # short, so that the reply fits a 50-byte read window
    429: "Too Many",
    500: "Server Error",
    503: "Unavailable",
}
RETRY_AFTER = 60  # seconds, in a 503's Retry-After
SUCCESS = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"

# Limits per address and station; why these numbers: README.md.
VERIFIED_RATE, VERIFIED_BURST = 20.0, 1000  # requests/s of a station whose password matched
HASH_RATE, HASH_BURST = 10.0, 50  # password hashes/s that one address can cause
FAILURES, FAILURE_PERIOD = 10, 600.0  # failed passwords within seconds that lock a weak station
LOCKED = f"locked for {FAILURE_PERIOD:.0f} s after {FAILURES} failed passwords"
OVER_VERIFIED = f"over {VERIFIED_RATE:.0f} requests/s of a verified station from one address"
OVER_HASHING = f"over {HASH_RATE:.0f} password checks/s from one address; not checked"
NO_STATIONS = "no stations file read yet"


def reply(status):
    """The reply bytes; only success carries a body, so no failure contains the text OK."""
    if status == 200:
        return SUCCESS
    return (f"HTTP/1.1 {status} {REASONS[status]}\r\n{extra_headers(status)}"
            "Content-Length: 0\r\n\r\n").encode()


def extra_headers(status):
    return {401: "WWW-Authenticate: Batch\r\n", 405: "Allow: POST\r\n",
            503: f"Retry-After: {RETRY_AFTER}\r\n"}.get(status, "")


def body_reply(status, body):
    head = (f"HTTP/1.1 {status} {REASONS[status]}\r\n{extra_headers(status)}"
            f"Content-Length: {len(body)}\r\n\r\n")
    return head.encode() + body


def page_reply(status, headers, body, closing, head):
    """A reply of the status listener, errors included: HTML, never cached, never framed, no
    script, with its own headers."""
    data = body.encode("utf-8")
    lines = [f"HTTP/1.1 {status} {REASONS[status]}", "Content-Type: text/html; charset=utf-8",
             f"Content-Length: {len(data)}", f"Content-Security-Policy: {status_page.CSP}",
             "Cache-Control: no-store", "X-Content-Type-Options: nosniff",
             "X-Frame-Options: DENY", "Referrer-Policy: no-referrer",
             *(f"{name}: {value}" for name, value in headers.items())]
    if closing:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + (b"" if head else data)


def realistic_reply(status, closing):
    """A reply as a common web server running a form handler sends it, 200 to 300 bytes: the
    status line, Date, Server, a session cookie, Content-Type, Content-Length, Connection and a
    short page, whose line OK is the acknowledgement of a 200. Failures also carry the letters
    OK (in the cookie), which must not pass them."""
    body = ("<html><body>\nOK\n</body></html>\n" if status == 200 else
            f"<p>{status} {REASONS[status]}</p>\n")
    date = datetime.now(timezone.utc).strftime("%a, %d %b %Y %H:%M:%S GMT")
    extra = extra_headers(status)
    return (f"HTTP/1.1 {status} {REASONS[status]}\r\nDate: {date}\r\n"
            f"Server: upload_server.py\r\nSet-Cookie: TOKEN={os.urandom(8).hex()}; "
            f"path=/gsm; HttpOnly\r\n{extra}Content-Type: text/html; charset=UTF-8\r\n"
            f"Content-Length: {len(body)}\r\n"
            f"Connection: {'close' if closing else 'keep-alive'}\r\n\r\n{body}").encode()


class Request:
    def __init__(self, method, target, version, headers, body=b""):
        self.method, self.target, self.version = method, target, version
        self.headers, self.body = headers, body

    def keep_alive(self):
        connection = self.headers.get("connection", "").lower()
        if self.version == "1.0":
            return connection == "keep-alive"
        return connection != "close"


def read_line(stream, budget):
    """One line of at most budget bytes; a longer one makes the request too large."""
    line = stream.readline(budget + 1)
    if len(line) > budget:
        raise HttpError(413, framing_lost=True, why="request line or headers over the limit")
    return line


def read_head(stream, limit):
    """The request line and headers, at most limit bytes in all."""
    line = read_line(stream, limit)
    budget = limit - len(line)
    match = REQUEST_LINE.fullmatch(line)
    if not match:
        raise HttpError(400, framing_lost=True, why="malformed request line")
    method, target, version = (part.decode("ascii") for part in match.groups())
    headers = {}
    while True:
        line = read_line(stream, budget)
        budget -= len(line)
        if line in (b"\r\n", b"\n"):
            return Request(method, target, version, headers)
        header = HEADER_LINE.fullmatch(line)
        if not header:
            raise HttpError(400, framing_lost=True, why="malformed header line")
        name, value = header.group(1).decode().lower(), header.group(2).decode("latin-1")
        if name in headers and name in ("content-length", "host"):
            raise HttpError(400, framing_lost=True, why=f"header {name} twice")
        headers[name] = value


def read_body(stream, request, limit):
    if "transfer-encoding" in request.headers:
        raise HttpError(400, framing_lost=True, why="a Transfer-Encoding")
    length = request.headers.get("content-length")
    if length is None:
        if request.method == "POST":
            raise HttpError(400, framing_lost=True, why="no Content-Length")
        return b""
    size = body_size(length, limit)
    body = stream.read(size)
    if len(body) < size:  # the client ended its side early
        raise HttpError(400, framing_lost=True, why="body cut short")
    return body


def body_size(length, limit):
    """A Content-Length of ASCII digits, at most limit. It is weighed as text first: int()
    refuses a string of thousands of digits, which a raised --max-header lets through."""
    if not DIGITS.fullmatch(length):
        raise HttpError(400, framing_lost=True, why="Content-Length not ASCII digits")
    digits = length.lstrip("0") or "0"
    if len(digits) > len(str(limit)) or int(digits) > limit:
        raise HttpError(413, framing_lost=True, why="body over the limit")
    return int(digits)


def target_path(target):
    try:
        return urllib.parse.urlsplit(target).path
    except ValueError:  # such as an unclosed [ of an IPv6 host
        raise HttpError(400, why="malformed target") from None


def parse_form(body):
    """The five fields, numbers as int; HttpError(400) when anything is off."""
    try:
        pairs = urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True,
                                       strict_parsing=True, errors="strict",
                                       max_num_fields=len(FIELDS))
    except UnicodeDecodeError:
        raise HttpError(400, why="form not ASCII, or a field not UTF-8") from None
    except ValueError:
        raise HttpError(400, why="form malformed") from None
    form = dict(pairs)
    if len(form) != len(pairs):
        raise HttpError(400, why="a field twice")
    if set(form) - set(FIELDS):
        raise HttpError(400, why=f"unknown field {sorted(set(form) - set(FIELDS))[0]}")
    if set(FIELDS) - set(form):
        raise HttpError(400, why=f"{sorted(set(FIELDS) - set(form))[0]} missing")
    form["station_id"] = station_id(form["station_id"])
    if form["station_id"] is None:
        raise HttpError(400, why="station_id not a number from 1 to 2147483647")
    for name in NUMBER_FIELDS[1:]:
        if not INTEGER.fullmatch(form[name]) or int(form[name]) not in INT_RANGE:
            raise HttpError(400, why=f"{name} not a 32-bit integer")
        form[name] = int(form[name])
    return form


def escaped(raw):
    """Text for the log: bytes outside printable ASCII (and the backslash) as \\xHH, so that
    nothing a client sends can end a log line or fake one."""
    return "".join(chr(byte) if 0x20 <= byte < 0x7f and byte != 0x5c else f"\\x{byte:02x}"
                   for byte in raw)


def log_text(text):
    return escaped(text.encode(errors="backslashreplace"))


def require_host(request):
    if request.version == "1.1" and "host" not in request.headers:
        raise HttpError(400, why="no Host header")


def is_batch(request):
    """Whether the request is to the batch path; a malformed target is not."""
    try:
        return target_path(request.target) == batch.PATH
    except HttpError:
        return False


def sent_station(request):
    """The station id of a request for the log, by its path's form."""
    return (batch.logged_station if is_batch(request) else logged_station_id)(request.body)


def logged_station_id(body):
    """The station_id field for the log: its canonical form, else as the client sent it,
    percent-decoded and escaped; "-" when there is none."""
    for pair in body.split(b"&"):
        name, _, value = pair.partition(b"=")
        if name == b"station_id":
            raw = urllib.parse.unquote_to_bytes(value.replace(b"+", b" "))
            canonical = station_id(raw.decode("latin-1"))
            return escaped(raw) if canonical is None else str(canonical)
    return "-"


class Store:
    """The readings; one connection shared by the connection threads under a lock."""

    def __init__(self, path, resend_window):
        self.lock = threading.Lock()
        self.resend_window = resend_window
        self.db = readings_db.open_writer(path)
        if readings_db.first_form(self.db) and migration.small(self.db):
            migration.migrate(self.db)
            readings_db.make_schema(self.db)
        self.pending = readings_db.first_form(self.db)  # 503 until the migration step ran

    def add(self, form, address):
        """Records the upload; True when it starts a new reading, False for a resend. A
        database error is an HttpError 500, a database still of the first form 503."""
        line = tuple(form[name] for name in NUMBER_FIELDS)
        try:
            with self.lock:
                self.ready()
                return readings_db.add_arrival(self.db, line, address, self.resend_window)
        except sqlite3.Error as error:
            raise HttpError(500, why=f"database error: {error}") from None

    def ready(self):
        """Under the lock: HttpError(503) while the database is still of the first form."""
        if self.pending:
            self.pending = readings_db.first_form(self.db)
            if self.pending:
                raise HttpError(503, why=migration.PENDING)
            readings_db.make_schema(self.db)


class Rate:
    """At most rate events per second for each key, burst of them at once: each key's
    theoretical arrival time (GCRA), forgotten once it lies in the past."""

    def __init__(self, rate, burst):
        self.lock = threading.Lock()
        self.interval, self.tolerance = 1.0 / rate, (burst - 1) / rate
        self.due = {}
        self.sweep_at = 1000

    def take(self, key, now):
        """True when the event fits the rate, which it then uses up."""
        with self.lock:
            due = max(self.due.get(key, now), now)
            if due - now > self.tolerance:
                return False
            self.due[key] = due + self.interval
            if len(self.due) >= self.sweep_at:
                self.due = {key: due for key, due in self.due.items() if due > now}
                self.sweep_at = max(1000, 2 * len(self.due))
            return True


class FailureLimit:
    """Failed passwords per weak station (see README.md): the station that fails FAILURES
    times within FAILURE_PERIOD is locked for FAILURE_PERIOD after the last of them.
    Refusals while locked are not failures, so they do not extend the lock. A check counts as
    a failure from its start until it passes, so that checks at once cannot pass the limit."""

    def __init__(self):
        self.lock = threading.Lock()
        self.failures = {}  # pair -> the times of its recent failures and checks under way
        self.sweep_at = 1000

    def begin(self, pair, now):
        """False while the pair is locked; else the check that starts at now counts."""
        with self.lock:
            times = self.failures.setdefault(pair, [])
            if self._full(times, now):
                return False
            times.append(now)
            del times[:-2 * FAILURES]
            if len(self.failures) >= self.sweep_at:  # forget the pairs quiet for a period
                self.failures = {key: value for key, value in self.failures.items()
                                 if value and now - value[-1] < FAILURE_PERIOD}
                self.sweep_at = max(1000, 2 * len(self.failures))
            return True

    def passed(self, pair, began):
        with self.lock:
            times = self.failures.get(pair, [])
            if began in times:
                times.remove(began)

    def locked(self, pair, now):
        with self.lock:
            return self._full(self.failures.get(pair, []), now)

    @staticmethod
    def _full(times, now):
        recent = times[-FAILURES:]
        return (len(recent) == FAILURES and recent[-1] - recent[0] < FAILURE_PERIOD
                and now - recent[-1] < FAILURE_PERIOD)


class StartError(Exception):
    """An option that the server cannot start with: one line naming it and the cause."""


def opened(option, value, start):
    """What start() gives; its failure a StartError naming option and value."""
    try:
        return start()
    except (OSError, sqlite3.Error, UnicodeError, ValueError) as error:
        cause = getattr(error, "strerror", None) or str(error) or type(error).__name__
        raise StartError(f"{option} {value}: {cause}") from None


def listen(bind_option, bind, port_option, port):
    def start():
        listener = socket.create_server((bind, port), backlog=BACKLOG)
        listener.setblocking(False)
        return listener
    return opened(f"{bind_option} {bind} {port_option}", port, start)


class Server:
    """Accepts connections into the waiting room and gives each a slot in turn, served in a
    thread of its own; the status page has a listener of its own."""

    def __init__(self, settings, stations, store):
        self.settings, self.stations, self.store = settings, stations, store
        self.refusals = refusal_log.RefusalLog(settings.db)
        self.failures = FailureLimit()
        self.verified = Rate(VERIFIED_RATE, VERIFIED_BURST)
        self.hashing = Rate(HASH_RATE, HASH_BURST)
        self.batches = batch.Batches(stations, store, self.verified, self.hashing)
        self.site = status_page.Site(settings.operators, settings.db, settings.stations,
                                     self.failures, self.hashing, names=settings.names)
        self.slots = Slots(settings.max_connections, settings.max_per_address,
                           settings.evict_after, settings.max_hold)
        self.selector = selectors.DefaultSelector()
        self.room = WaitingRoom(WAITING, settings, self.selector)
        self.listeners = {listen("--bind", settings.bind, "--port", settings.port): False}
        if settings.status_port is not None:
            self.listeners[listen("--status-bind", settings.status_bind, "--status-port",
                                  settings.status_port)] = True
        self.addresses = [listener.getsockname()[:2] for listener in self.listeners]

    def serve(self, stopped):
        """Serves until stopped() holds; while the waiting room is full of whole requests, new
        connections wait in the listen backlog."""
        for listener in self.listeners:
            self.selector.register(listener, selectors.EVENT_READ)
        try:
            while not stopped():
                for key, _ in self.selector.select(ADMIT_POLL if len(self.room) else POLL):
                    if key.data is None:
                        self._accept(key.fileobj)
                    elif key.data in self.room.waiting:
                        self.room.receive(key.data)
                self._admit()
        finally:
            self.selector.close()
            for listener in self.listeners:
                listener.close()

    def _accept(self, listener):
        while not self.room.full() or (unread_bytes_waiting(listener)  # one to accept
                                       and self.room.make_space()):
            try:
                sock, address = listener.accept()
            except OSError:  # none left, or out of descriptors for now
                return
            self.room.add(Connection(sock, address, self.settings, self.listeners[listener]))

    def _admit(self):
        """Gives free slots to the waiting connections in turn; the first one with a whole
        request that finds no room makes some and waits for it."""
        for connection, whole in self.room.candidates(self.slots.held_by):
            if self.slots.room_for(connection.address[0]):
                self.room.take(connection)
                self.slots.take(connection)
                threading.Thread(target=self._serve_connection, args=(connection,),
                                 daemon=True).start()
            elif whole:
                self.slots.make_room(connection.address[0])
                return

    def _serve_connection(self, connection):
        try:
            self._serve_requests(connection)
        except OSError:  # time-outs and resets included: just close
            pass
        finally:
            self.slots.release(connection)
            connection.sock.close()

    def _serve_requests(self, connection):
        """Requests in turn until the client closes, a limit or an error."""
        settings = self.settings
        served = 0
        while True:
            request = page = answer = None
            try:
                if not connection.skip_empty_lines(settings.max_header):
                    return
                self.slots.begin_request(connection)
                request = read_head(connection, settings.max_header)
                request.body = read_body(connection, request, batch.MAX_BODY if is_batch(request)
                                         else settings.max_body)
                if not self.slots.begin_answer(connection):
                    raise HttpError(408, framing_lost=True, why=EVICTED)
                if connection.status:
                    page = self._page(connection, request)
                    status = page[0]
                elif is_batch(request):
                    answer = self._batch(connection, request)
                    status = answer[0]
                else:
                    status = self._answer(connection, request)
            except HttpError as error:
                status = error.status
                self._log(connection, request, status, error.why)
                if connection.status:
                    page = (status, {}, "")
                elif status != 500:
                    self.refusals.record(connection.address[0], sent_station(request)
                                         if request else "-", status, log_text(error.why))
                if error.framing_lost:
                    request = None
            served += 1
            closing = (request is None or not request.keep_alive() or connection.retiring
                       or served == settings.close_after)
            if page:
                connection.send(page_reply(*page[:3], closing, bool(request) and
                                           request.method == "HEAD"))
            elif answer:
                connection.send(body_reply(*answer))
            else:
                connection.send(realistic_reply(status, closing) if settings.realistic_reply
                                else reply(status))
            self.slots.end_request(connection)
            if closing:
                connection.linger()
                return

    def _page(self, connection, request):
        """The status page's (status, headers, body, why); its listener has no other path."""
        if not self.site.handles(target_path(request.target)):
            raise HttpError(404, why="another path")
        page = self.site.answer(request.method, request.target, request.headers,
                                connection.address[0])
        self._log(connection, request, page[0], page[3])
        if page[0] in (401, 429) and page[3] != status_page.NO_LOGIN:
            self.refusals.record(connection.address[0], "-", page[0], log_text(page[3]))
        return page

    def _batch(self, connection, request):
        """The batch path's (status, reply body), None for another path."""
        if not is_batch(request):
            return None
        require_host(request)
        if request.method != "POST":
            raise HttpError(405, why="another method")
        try:
            status, data, why = self.batches.answer(request.body, connection.address[0],
                                                    time.monotonic())
        except batch.Refused as refused:
            raise HttpError(refused.status, why=refused.why) from None
        self._log(connection, request, status, why)
        if status != 200:
            self.refusals.record(connection.address[0], sent_station(request), status, why)
        return status, data

    def _answer(self, connection, request):
        require_host(request)
        if target_path(request.target) != PATH:
            raise HttpError(404, why="another path")
        if request.method != "POST":
            raise HttpError(405, why="another method")
        form = parse_form(request.body)
        self._check_password(connection, form)
        new = self.store.add(form, connection.address[0])
        line = "hour={hour} block_id={block_id} data={data}".format(**form)
        self._log(connection, request, 200, f"{line} {'stored' if new else 'already stored'}")
        return 200

    def _check_password(self, connection, form):
        """Raises the refusal. A password that matched before is known without a hash, and
        its station is served up to VERIFIED_RATE requests/s from its address. Any other
        costs a hash, at most HASH_RATE of them per address; beyond that 429 unchecked. A weak
        station (a password the tool did not make) is locked, also for its right password,
        after FAILURES failures; a station with a generated password never is."""
        address, station, password = connection.address[0], form["station_id"], form["password"]
        began = time.monotonic()
        try:
            entry = self.stations.lookup(station)
        except NoStations:
            raise HttpError(503, why=NO_STATIONS) from None
        weak = entry is not None and entry.weak
        if weak and self.failures.locked(station, began):
            raise HttpError(429, why=LOCKED)
        if entry is not None and self.stations.known_password(station, entry, password):
            if not self.verified.take((address, station), began):
                raise HttpError(429, why=OVER_VERIFIED)
            return
        if not self.hashing.take(address, began):
            raise HttpError(429, why=OVER_HASHING)
        if weak and not self.failures.begin(station, began):
            raise HttpError(429, why=LOCKED)
        why = self.stations.refusal(station, entry, password)
        if not why:
            if weak:
                self.failures.passed(station, began)
            self.verified.take((address, station), began)
            return
        if weak and self.failures.locked(station, time.monotonic()):
            why += "; " + LOCKED
        raise HttpError(403, why=why)

    @staticmethod
    def _log(connection, request, status, text):
        """One line per reply: time, address, station id as sent, status, why. Never the
        password."""
        host, port = connection.address[:2]
        station = sent_station(request) if request else "-"
        print(f"{readings_db.iso(readings_db.now())} {host}:{port} station={station} {status}"
              f" {log_text(text)}".rstrip(),
              file=sys.stderr, flush=True)


def dump(path):
    """Prints the stored rows as an aligned table, row by row as the database yields them:
    the column widths come from a first query, so any number of rows takes the same memory."""
    db = readings_db.open_reader(path)
    names = ("id", "station_id", "hour", "block_id", "data", "received_at")
    widths = db.execute("SELECT " + ", ".join(f"MAX({len(name)}, IFNULL(MAX(LENGTH({name})), 0))"
                                              for name in names) + " FROM uploads").fetchone()
    rows = db.execute(f"SELECT {', '.join(names)} FROM uploads ORDER BY id")
    for row in itertools.chain([names], rows):
        print("  ".join(str(cell).rjust(width) for cell, width in zip(row, widths)).rstrip())


class Parser(argparse.ArgumentParser):
    def error(self, message):
        """A wrong argument ends the server at start with one line."""
        self.exit(2, f"{self.prog}: {message}\n")


def number(kind, low, high):
    """An option's type: a finite number of kind from low to high."""
    def convert(text):
        try:
            value = kind(text)
        except ValueError:
            value = None
        if value is None or not math.isfinite(value) or not low <= value <= high:
            raise argparse.ArgumentTypeError(
                f"{text!r} is not {'an integer' if kind is int else 'a number'} "
                f"from {low:.12g} to {high:.12g}")
        return value
    return convert



def build_parser():
    parser = Parser(
        prog="upload_server.py",
        description="The reference upload server: takes the stations' HTTP/1.1 POST requests "
                    f"to {PATH}, and their batches to {batch.PATH}, and stores each line once "
                    "in an SQLite database.",
        epilog="The stations file holds one line 'station_id = password' per station. "
               "On start the server prints 'listening on ADDRESS:PORT', then whether the status "
               "page is on and where. It ends on SIGTERM "
               "or SIGINT, or after --lifetime seconds.")
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on "
                                                            "(default 127.0.0.1, loopback)")
    parser.add_argument("--port", type=number(int, 0, 65535), default=8080,
                        help="TCP port (default 8080; 0 picks a free one)")
    parser.add_argument("--port-file", metavar="FILE", help="write the port number here too")
    parser.add_argument("--db", default="uploads.db", help="SQLite file (default uploads.db)")
    parser.add_argument("--stations", metavar="FILE", help="station passwords (required)")
    parser.add_argument("--operators", metavar="FILE",
                        help="the status page's operators (stations.py operator); the page "
                             "at /status answers only on --status-port and to loopback, and "
                             "without this file not at all")
    parser.add_argument("--names", metavar="FILE",
                        help="the names file of stations.py --names: the stations' and blocks' "
                             "names, units and thresholds on the status page")
    parser.add_argument("--status-port", type=number(int, 0, 65535), metavar="PORT",
                        help="the status page's own port (0 picks a free one; default: no "
                             "page); never the port that a proxy forwards")
    parser.add_argument("--status-bind", default="127.0.0.1",
                        help="address of the status page's port (default 127.0.0.1)")
    parser.add_argument("--status-port-file", metavar="FILE",
                        help="write the status page's port number here")
    parser.add_argument("--proxy-protocol", action="store_true",
                        help="every connection to --port begins with a PROXY protocol header "
                             "(version 1 or 2) naming the client, whose address the limits "
                             "and logs then use; one without it is closed")
    parser.add_argument("--dump", action="store_true", help="print the stored rows and exit")
    parser.add_argument("--resend-window", type=number(float, 1, LONGEST_RESEND_WINDOW),
                        default=readings_db.RESEND_WINDOW,
                        metavar="SECONDS",
                        help="an upload of a station's hour, block id and data value within "
                             "this long of the last arrival of the same reading is a resend "
                             f"of it (default {readings_db.RESEND_WINDOW:.0f}: 20 hours; "
                             "1 s to 30 days)")
    parser.add_argument("--max-header", type=number(int, 64, 2**20), default=MAX_HEADER,
                        metavar="BYTES",
                        help=f"most bytes of a request line and headers (default {MAX_HEADER})")
    parser.add_argument("--max-body", type=number(int, 1, 2**20), default=MAX_BODY,
                        metavar="BYTES", help=f"largest Content-Length taken (default {MAX_BODY})")
    parser.add_argument("--idle-timeout", type=number(float, 0.1, DAY),
                        default=120.0, metavar="SECONDS",
                        help="close a connection that stays silent this long (default 120)")
    parser.add_argument("--request-timeout", type=number(float, 0.1, DAY),
                        default=30.0, metavar="SECONDS",
                        help="a request must arrive whole this long after its first byte, "
                             "else it gets a 408 (default 30)")
    parser.add_argument("--min-rate", type=number(float, 0, 2**30), default=100.0,
                        metavar="BYTES",
                        help="from 5 s after its first byte on, a request must have come at "
                             "this many bytes/s on average, else it gets a 408 (default 100; "
                             "0: no minimum)")
    parser.add_argument("--max-connections", type=number(int, 1, 10000), default=32, metavar="N",
                        help="connections served at once; more wait in the listen backlog "
                             "(default 32)")
    parser.add_argument("--max-per-address", type=number(int, 1, 10000), default=16,
                        metavar="N", help="slots that connections from one address may hold "
                                          "at once (default 16)")
    parser.add_argument("--max-hold", type=number(float, 0.1, DAY), default=5.0,
                        metavar="SECONDS",
                        help="while a whole request waits for a slot, a connection that has "
                             "held its slot this long is closed after its current request "
                             "(default 5)")
    parser.add_argument("--evict-after", type=number(float, 0, DAY), default=1.0, metavar="SECONDS",
                        help="with every slot taken, a new connection may evict a holder "
                             "that has spent this long on an unfinished request or idle "
                             "(default 1)")
    parser.add_argument("--close-after", type=number(int, 0, 2**31 - 1), default=0, metavar="N",
                        help="close each connection after N requests (default 0: never)")
    parser.add_argument("--realistic-reply", action="store_true",
                        help="answer like a common web server running a form handler: Date, "
                             "Server, cookie, Content-Type, Content-Length and Connection "
                             "headers and a short page, 200 to 300 bytes (default: the shortest "
                             "reply)")
    parser.add_argument("--lifetime", type=number(float, 0.1, 1000 * DAY), metavar="SECONDS",
                        help="end after this many seconds (default: run until signalled)")
    return parser


def write_port(option, path, port):
    def write():
        with open(path + ".tmp", "w", encoding="ascii") as file:
            file.write(f"{port}\n")
        os.replace(path + ".tmp", path)
    if path:
        opened(option, path, write)


def serve(settings):
    stations = Stations(settings.stations)
    store = opened("--db", settings.db, lambda: Store(settings.db, settings.resend_window))
    server = Server(settings, stations, store)
    stop = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stop.set())
    (host, port), *status = server.addresses
    write_port("--port-file", settings.port_file, port)
    if status:
        write_port("--status-port-file", settings.status_port_file, status[0][1])
    print(f"listening on {host}:{port}", flush=True)
    print(status_page.start_line(settings.operators, *(status[0] if status else (None, None))),
          flush=True)
    end = math.inf if settings.lifetime is None else time.monotonic() + settings.lifetime
    server.serve(lambda: stop.is_set() or time.monotonic() >= end)


def main(argv):
    parser = build_parser()
    settings = parser.parse_args(argv)
    if settings.dump:
        dump(settings.db)
        return 0
    if not settings.stations:
        parser.error("--stations FILE is required")
    try:
        serve(settings)
    except StartError as error:
        print(f"{parser.prog}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
