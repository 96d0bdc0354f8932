#!/usr/bin/python3
"""The reference upload server: HTTP/1.1 POST /gsm/process.php into an SQLite database.

It takes the stations' form posts (station_id, password, hour, block_id, data), checks
them, stores each line once and answers in replies short enough for the stations' 50-byte
read windows. See --help and README.md.
"""

import argparse
import hmac
import os
import re
import signal
import socket
import socketserver
import sqlite3
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timezone

PATH = "/gsm/process.php"
FIELDS = ("station_id", "password", "hour", "block_id", "data")
NUMBER_FIELDS = ("station_id", "hour", "block_id", "data")
INTEGER = re.compile(r"[+-]?[0-9]{1,10}")
INT_RANGE = range(-(2**31), 2**31)
REQUEST_LINE = re.compile(rb"([A-Z]+) (\S+) HTTP/(1\.[01])\r?\n")
HEADER_LINE = re.compile(rb"([!#$%&'*+.^_`|~0-9A-Za-z-]+):[ \t]*(.*?)[ \t]*\r?\n")

REASONS = {
    200: "OK",
    400: "Bad Request",
    403: "Forbidden",
    404: "Not Found",
    405: "Method Not Allowed",
    413: "Too Large",  # short, so that the reply fits a 50-byte read window
}
SUCCESS = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"

SCHEMA = """
CREATE TABLE IF NOT EXISTS uploads (
    id INTEGER PRIMARY KEY,
    station_id INTEGER NOT NULL,
    hour INTEGER NOT NULL,
    block_id INTEGER NOT NULL,
    data INTEGER NOT NULL,
    received_at TEXT NOT NULL,
    UNIQUE (station_id, hour, block_id, data)
)
"""


def reply(status):
    """The reply bytes; only success carries a body, so no failure contains the text OK."""
    if status == 200:
        return SUCCESS
    extra = "Allow: POST\r\n" if status == 405 else ""
    return f"HTTP/1.1 {status} {REASONS[status]}\r\n{extra}Content-Length: 0\r\n\r\n".encode()


class HttpError(Exception):
    """A request that gets the status as its answer; framing_lost ends the connection."""

    def __init__(self, status, framing_lost=False):
        super().__init__(status)
        self.status = status
        self.framing_lost = framing_lost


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
        raise HttpError(413, framing_lost=True)
    return line


def read_head(stream, limit):
    """The request line and headers, or None at a clean end of the connection.

    Empty lines before the request line are skipped: a client may send CR LF after a body
    that its Content-Length does not count.
    """
    budget = limit
    while True:
        line = read_line(stream, budget)
        if not line:
            return None
        budget -= len(line)
        if line not in (b"\r\n", b"\n"):
            break
    match = REQUEST_LINE.fullmatch(line)
    if not match:
        raise HttpError(400, framing_lost=True)
    method, target, version = (part.decode("ascii") for part in match.groups())
    headers = {}
    while True:
        line = read_line(stream, budget)
        budget -= len(line)
        if line in (b"\r\n", b"\n"):
            return Request(method, target, version, headers)
        header = HEADER_LINE.fullmatch(line)
        if not header:
            raise HttpError(400, framing_lost=True)
        name, value = header.group(1).decode().lower(), header.group(2).decode("latin-1")
        if name in headers and name in ("content-length", "host"):
            raise HttpError(400, framing_lost=True)
        headers[name] = value


def read_body(stream, request, limit):
    if "transfer-encoding" in request.headers:
        raise HttpError(400, framing_lost=True)
    length = request.headers.get("content-length")
    if length is None:
        if request.method == "POST":
            raise HttpError(400, framing_lost=True)
        return b""
    if not length.isdigit():
        raise HttpError(400, framing_lost=True)
    if int(length) > limit:
        raise HttpError(413, framing_lost=True)
    body = stream.read(int(length))
    if len(body) < int(length):
        raise EOFError
    return body


def parse_form(body):
    """The five fields, numbers as int; HttpError(400) when anything is off."""
    try:
        pairs = urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True,
                                       strict_parsing=True, errors="strict",
                                       max_num_fields=len(FIELDS))
    except ValueError:  # also UnicodeDecodeError
        raise HttpError(400) from None
    form = dict(pairs)
    if len(form) != len(pairs) or set(form) != set(FIELDS):
        raise HttpError(400)
    for name in NUMBER_FIELDS:
        if not INTEGER.fullmatch(form[name]) or int(form[name]) not in INT_RANGE:
            raise HttpError(400)
        form[name] = int(form[name])
    return form


def password_matches(stations, station_id, password):
    """Constant-time comparison; an unknown station is compared against a stand-in."""
    expected = stations.get(station_id)
    matches = hmac.compare_digest(password.encode(), (expected or "\0").encode())
    return matches and expected is not None


class Store:
    """The uploads table; one connection shared by the connection threads under a lock."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.db = sqlite3.connect(path, check_same_thread=False)
        self.db.execute(SCHEMA)
        self.db.commit()

    def add(self, form):
        """Stores a line; False when the same line was stored before (a resend)."""
        received = datetime.now(timezone.utc).isoformat(timespec="milliseconds")
        with self.lock, self.db:
            cursor = self.db.execute(
                "INSERT OR IGNORE INTO uploads (station_id, hour, block_id, data, received_at)"
                " VALUES (?, ?, ?, ?, ?)",
                (form["station_id"], form["hour"], form["block_id"], form["data"], received))
            return cursor.rowcount == 1


class Handler(socketserver.StreamRequestHandler):
    """One connection: requests in turn until the client closes, a limit or an error."""

    def setup(self):
        self.request.settimeout(self.server.settings.idle_timeout)
        super().setup()

    def handle(self):
        if not self.server.slots.acquire(blocking=False):
            return
        try:
            self._serve()
        except (OSError, EOFError):  # time-outs and resets included: just close
            pass
        finally:
            self.server.slots.release()

    def _serve(self):
        settings = self.server.settings
        served = 0
        while True:
            request = None
            try:
                request = read_head(self.rfile, settings.max_header)
                if request is None:
                    return
                request.body = read_body(self.rfile, request, settings.max_body)
                status = self._answer(request)
            except HttpError as error:
                status = error.status
                self._log(status, "")
                if error.framing_lost:
                    request = None
            self.wfile.write(reply(status))
            self.wfile.flush()
            served += 1
            if request is None or not request.keep_alive() or served == settings.close_after:
                return

    def _answer(self, request):
        if request.version == "1.1" and "host" not in request.headers:
            raise HttpError(400)
        if urllib.parse.urlsplit(request.target).path != PATH:
            raise HttpError(404)
        if request.method != "POST":
            raise HttpError(405)
        form = parse_form(request.body)
        if not password_matches(self.server.stations, form["station_id"], form["password"]):
            raise HttpError(403)
        stored = self.server.store.add(form)
        self._log(200, "station={station_id} hour={hour} block_id={block_id} data={data} "
                       .format(**form) + ("stored" if stored else "already stored"))
        return 200

    def _log(self, status, text):
        host, port = self.client_address[:2]
        print(f"{host}:{port} {status} {text}".rstrip(), file=sys.stderr, flush=True)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, settings, stations, store):
        self.settings, self.stations, self.store = settings, stations, store
        self.slots = threading.BoundedSemaphore(settings.max_connections)
        super().__init__((settings.bind, settings.port), Handler)


def load_stations(path):
    """Station passwords from lines "station_id = password"; # and ; start comments."""
    stations = {}
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            station, separator, password = (part.strip() for part in line.partition("="))
            if not separator or not INTEGER.fullmatch(station) or not password:
                raise SystemExit(f"{path}:{number}: expected 'station_id = password'")
            stations[int(station)] = password
    if not stations:
        raise SystemExit(f"{path}: no station")
    return stations


def dump(path):
    """Prints the stored rows as an aligned table."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    names = ("id", "station_id", "hour", "block_id", "data", "received_at")
    rows = [names] + [tuple(map(str, row)) for row in
                      db.execute(f"SELECT {', '.join(names)} FROM uploads ORDER BY id")]
    widths = [max(len(row[i]) for row in rows) for i in range(len(names))]
    for row in rows:
        print("  ".join(cell.rjust(width) for cell, width in zip(row, widths)).rstrip())


def build_parser():
    parser = argparse.ArgumentParser(
        prog="upload_server.py",
        description="The reference upload server: takes the stations' HTTP/1.1 POST requests "
                    f"to {PATH} and stores each line once in an SQLite database.",
        epilog="The stations file holds one line 'station_id = password' per station. "
               "On start the server prints 'listening on ADDRESS:PORT'. It ends on SIGTERM "
               "or SIGINT, or after --lifetime seconds.")
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on "
                                                            "(default 127.0.0.1, loopback)")
    parser.add_argument("--port", type=int, default=8080,
                        help="TCP port (default 8080; 0 picks a free one)")
    parser.add_argument("--port-file", metavar="FILE", help="write the port number here too")
    parser.add_argument("--db", default="uploads.db", help="SQLite file (default uploads.db)")
    parser.add_argument("--stations", metavar="FILE", help="station passwords (required)")
    parser.add_argument("--dump", action="store_true", help="print the stored rows and exit")
    parser.add_argument("--max-header", type=int, default=4096, metavar="BYTES",
                        help="most bytes of a request line and headers (default 4096)")
    parser.add_argument("--max-body", type=int, default=1024, metavar="BYTES",
                        help="largest Content-Length taken (default 1024)")
    parser.add_argument("--idle-timeout", type=float, default=120.0, metavar="SECONDS",
                        help="close a connection that stays silent this long (default 120)")
    parser.add_argument("--max-connections", type=int, default=32, metavar="N",
                        help="connections served at once; more are closed at once (default 32)")
    parser.add_argument("--close-after", type=int, default=0, metavar="N",
                        help="close each connection after N requests (default 0: never)")
    parser.add_argument("--lifetime", type=float, metavar="SECONDS",
                        help="end after this many seconds (default: run until signalled)")
    return parser


def serve(settings):
    stations = load_stations(settings.stations)
    server = Server(settings, stations, Store(settings.db))
    stop = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stop.set())
    host, port = server.server_address[:2]
    if settings.port_file:
        with open(settings.port_file + ".tmp", "w", encoding="ascii") as file:
            file.write(f"{port}\n")
        os.replace(settings.port_file + ".tmp", settings.port_file)
    print(f"listening on {host}:{port}", flush=True)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2})
    thread.start()
    deadline = None if settings.lifetime is None else time.monotonic() + settings.lifetime
    while not stop.wait(0.2):
        if deadline is not None and time.monotonic() >= deadline:
            break
    server.shutdown()
    server.server_close()
    thread.join(timeout=5)


def main(argv):
    parser = build_parser()
    settings = parser.parse_args(argv)
    if settings.dump:
        dump(settings.db)
        return 0
    if not settings.stations:
        parser.error("--stations FILE is required")
    serve(settings)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
