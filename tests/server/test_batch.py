"""The batch form against both servers: the worked examples of server/BATCH.md, read from the
document, sent to each server in turn (the reference server, process.php's batch.php on SQLite
and on PostgreSQL), with the tests' station client (tests/support/batch_client.py) checked
against the document's bytes. Run one server's class: test_batch.py ReferenceBatchTest."""

import contextlib
import csv
import io
import json
import re
import socket
import sqlite3
import sys
import tempfile
import time
import unittest
from datetime import datetime
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import batch_client as client  # noqa: E402
import http_reply  # noqa: E402
import station  # noqa: E402
from http_reply import read_reply  # noqa: E402
from upload_requests import body as form, exchange_all, request as form_request  # noqa: E402
sys.path.insert(0, str(station.REPO / "server"))
import station_passwords  # noqa: E402

DOCUMENT = station.REPO / "server" / "BATCH.md"
PASSWORD = "qwertyuiopasdfghjklz"
STATION = 7


def blocks(kind):
    """The document's fenced blocks of kind: {name: text}."""
    text = DOCUMENT.read_text(encoding="ascii")
    return {match[1]: match[2] for match in
            re.finditer(rf"```{kind} ?(\S*)\n(.*?)```", text, re.DOTALL)}


def as_request(text):
    """A request block's bytes: CR LF after the head's lines, LF after the body's."""
    head, body = text.split("\n\n", 1)
    return "".join(line + "\r\n" for line in head.split("\n")).encode() + b"\r\n" + body.encode()


def body_of(data):
    return data.split(b"\r\n\r\n", 1)[1]


def unescaped(text):
    return text.encode().decode("unicode_escape").encode("latin-1")


REQUESTS = {name: as_request(text) for name, text in blocks("batch-request").items()}
REQUESTS["replayed"] = REQUESTS["good"]
OUTCOMES = [re.split(r" {2,}", line.strip()) for line in blocks("batch-outcomes")[""].splitlines()]
STATIONS = dict(line.split(" = ") for line in blocks("batch-stations")[""].splitlines())
MALFORMED = [[part.strip() for part in line.split("|", 1)]
             for line in blocks("batch-malformed")[""].splitlines()]
SALT = bytes(range(16))
KEY = client.batch_key(client.pbkdf2_value(PASSWORD, SALT, 1000))


def readings_of(body):
    """(stream, now, offset, [(serial, hour, block, value, taken)]) of a batch body."""
    lines = body.decode().split("\n")
    head = lines[0].split(" ")
    serial, taken, found = int(head[6]), int(head[7]), []
    for line in lines[1:-2]:
        step, hour, block, value, later = map(int, line.split(" "))
        serial, taken = serial + step, taken + later
        found.append((serial, hour, block, value, taken))
    return head[2], int(head[4]), int(head[5]), found


def milliseconds(text):
    return round(datetime.fromisoformat(text).timestamp() * 1000)


class DocumentTest(unittest.TestCase):
    """The document's bytes are what the client builds from its fields."""

    def test_the_examples_are_the_clients_bytes(self):
        self.assertEqual(client.pbkdf2_value(PASSWORD, SALT, 1000).hex(),
                         STATIONS[str(STATION)].split("$")[3])
        for name, data in REQUESTS.items():
            with self.subTest(name):
                body = body_of(data)
                head = body.decode().split("\n")[0].split(" ")
                stream, now, offset, readings = readings_of(body)
                lines = [client.Line(*reading) for reading in readings]
                built = client.batch_body(
                    int(head[1]), stream, int(head[3]), now, offset, lines,
                    client.Health(*head[8:12], int(head[12])),
                    None if name == "ask" else KEY, base=(int(head[6]), int(head[7])))
                if name != "altered":
                    self.assertEqual(client.request("localhost", built), data)
                self.assertEqual(body.count(b"\n"), len(readings) + 2)

    def test_the_reply_example_and_a_forged_one(self):
        reply = blocks("batch-reply")["good"].encode()
        sent = client.request_tag(body_of(REQUESTS["good"]))
        self.assertEqual(client.read_reply(reply, KEY, sent),
                         client.Reply("new", 4, 1799150401, {}, True))
        for forged in (reply.replace(b"new 4", b"new 5"), reply.replace(b"OK\n", b""),
                       reply.replace(b"a", b"b")):
            with self.subTest(forged), self.assertRaises(ValueError):
                client.read_reply(forged, KEY, sent)
        with self.assertRaises(ValueError):  # a reply to another request
            client.read_reply(reply, KEY, client.request_tag(body_of(REQUESTS["resent"])))

    def test_reading_times_of_the_document(self):
        # good arriving at 12:00:01.500Z; a clock three hours behind sends 09:00:00Z.
        taken = 1799143500
        for now in (1799150400, 1799150400 - 3 * 3600):
            offset = 1799150401500 - now * 1000
            shifted = taken - (1799150400 - now)
            self.assertEqual(client.reading_time(shifted, offset, 60, 10), 1799139600000)
            self.assertEqual(client.reading_time(shifted, offset, 60, 11), 1799143200000)
            self.assertIsNone(client.reading_time(shifted, offset, 60, 24))


class BatchCases:
    """Mixed into a TestCase whose start_peer(folder, stations) starts a server with .port and
    .db (SQLite); a peer on another database overrides rows, database and stations_file."""

    def setUp(self):
        self.folder = Path(self.enterContext(tempfile.TemporaryDirectory()))
        self.peer = self.start_peer(self.folder, STATIONS)
        self.addCleanup(self.peer.stop)

    def database(self):
        return self.peer.db

    def stations_file(self):
        return self.peer.stations_path

    def rows(self, query):
        with contextlib.closing(sqlite3.connect(self.peer.db)) as db:
            return db.execute(query).fetchall()

    def send(self, data):
        with socket.create_connection(("127.0.0.1", self.peer.port), timeout=20) as sock:
            sock.sendall(data)
            return read_reply(sock)

    def readings(self):
        return self.rows("SELECT stream_id, serial, hour, block_id, data, arrivals, received_at,"
                         " taken_at, taken_corrected, reading_at FROM uploads"
                         f" WHERE station_id = {STATION} ORDER BY id")

    def assert_reply(self, name, reply, status, expected):
        self.assertEqual(reply.status, status, reply.raw)
        if status == 401:
            self.assertEqual(reply.header("WWW-Authenticate"), b"Batch")
        if expected == "-":
            self.assertEqual(reply.body, b"")
            return
        lines = reply.body.decode().split("\n")
        self.assertEqual(lines[-1], "")
        pattern = expected.split("|")
        self.assertEqual(len(lines) - 1, len(pattern), reply.body)
        for line, want in zip(lines, pattern):
            if want != "TAG":
                self.assertRegex(line, "^" + re.escape(want).replace("TIME", "[0-9]{10}") + "$")
        if "TAG" in pattern:
            client.read_reply(reply.body, KEY, client.request_tag(body_of(REQUESTS[name])))
        self.assertEqual("OK" in reply.body.decode(), status == 200)

    def test_the_documents_examples(self):
        first_stored = {}
        for name, status, expected, count, arrivals in OUTCOMES:
            with self.subTest(name):
                started = time.time()
                reply = self.send(REQUESTS[name])
                self.assert_reply(name, reply, int(status), expected)
                if count == "0":  # before any batch was stored the tables may not be there
                    continue
                readings = self.readings()
                self.assertEqual(len(readings), int(count))
                self.assertEqual(",".join(str(row[5]) for row in readings) or "-", arrivals)
                stream, now, offset, _ = readings_of(body_of(REQUESTS[name]))
                for row in readings:
                    first_stored.setdefault(row[:2], (now, offset, started))
        for row in self.readings():
            with self.subTest(row[:2]):
                self.assert_dated(row, *first_stored[row[:2]])
        self.assertEqual(self.rows("SELECT stream_id, highest_sequence, highest_serial FROM"
                                   " streams ORDER BY first_seen, stream_id"),
                         [("5d41402abc4b2a76b9719d911017c592", 4, 6),
                          ("7e2b9c1f04d35a68e1c0b4f9a2d76e13", 1, 2)])

    def assert_dated(self, row, now, offset, sent_at):
        """taken_corrected is taken_at moved by the arrival against the station's stamp, and
        reading_at the reading time of the document."""
        stream, serial, hour, _, _, _, received, taken, corrected, dated = row
        shift = milliseconds(received) - now * 1000
        self.assertEqual(milliseconds(corrected) - milliseconds(taken), shift)
        self.assertLessEqual(abs(milliseconds(received) - sent_at * 1000), 60_000)
        expected = client.reading_time(milliseconds(taken) // 1000, shift, offset, hour)
        self.assertEqual(dated and milliseconds(dated), expected)

    def test_malformed_and_over_the_limit_store_nothing(self):
        good = body_of(REQUESTS["good"])
        for name, change in MALFORMED:
            old, new = (unescaped(part.strip()) for part in change.split("->"))
            with self.subTest(name):
                self.assertIn(old, good)
                reply = self.send(client.request("localhost", good.replace(old, new)))
                self.assertEqual((reply.status, reply.body), (400, b""), reply.raw)
        for count, status in ((306, 200), (307, 413)):  # bodies of 4,087 and 4,100 bytes
            lines = [client.Line(serial, 10, 1, 417, 1799143500) for serial in
                     range(1, count + 1)]
            data = client.batch_body(STATION, "cd" * 16, 1, 1799150400, 60, lines,
                                     client.Health(), KEY)
            self.assertLessEqual(len(data), 4096) if status == 200 else \
                self.assertGreater(len(data), 4096)
            self.assertEqual(self.send(client.request("localhost", data)).status, status)
        self.assertEqual(len(self.readings()), 306)
        got = self.send(client.request("localhost", good).replace(b"POST", b"GET", 1))
        self.assertEqual((got.status, got.header("Allow")), (405, b"POST"))

    def test_export_and_status_give_the_reading_times(self):
        self.assertEqual(self.send(form_request(form(13, 2, 417, PASSWORD, 8))).status, 200)
        self.assertEqual(self.send(REQUESTS["good"]).status, 200)
        stations = self.folder / "tool-stations.txt"
        stations.write_text("".join(f"{k} = {v}\n" for k, v in STATIONS.items()))

        def tool(*args):
            result = station.run([station.PYTHON, station.REPO / "server" / "stations.py",
                                  "--stations", stations, "--db", self.database(), *args],
                                 self.folder, 60)
            self.assertIn(result.returncode, (0, 2), result.err)
            return result.out
        times = [row[9] for row in self.readings()]
        exported = list(csv.reader(io.StringIO(tool("export"), newline="")))
        self.assertEqual(exported[0][-1], "reading_time")
        self.assertEqual([row[-1] for row in exported[1:]], ["", *times])
        arrivals = list(csv.reader(io.StringIO(tool("export", "--arrivals"), newline="")))
        self.assertEqual([row[-1] for row in arrivals[1:]], ["", *times])
        report = {entry["station"]: entry for entry in json.loads(
            tool("status", "--format", "json"))["stations"]}
        self.assertEqual((report[7]["last_reading"], report[8]["last_reading"]),
                         (max(times), None))
        self.assertIn(f"; last reading {max(times)[:19]}Z", tool("status"))

    def test_the_same_batch_twenty_times_at_once_is_stored_once(self):
        answers = exchange_all(self.peer.port, [REQUESTS["good"]] * 20, 60)
        replies = [http_reply.split_replies(answer)[0] for answer in answers]
        self.assertEqual([reply.status for reply in replies], [200] * 20)
        states = sorted(reply.body.split(b"\n")[1].split(b" ")[0] for reply in replies)
        self.assertEqual(states, [b"new"] + [b"seen"] * 19)
        self.assertEqual([row[5] for row in self.readings()], [1, 1, 1, 1])

    def learn_and_send(self, password, sequence):
        """A station's first batch with only its password: the salt asked, K made, the batch
        sent; the reply read."""
        lines = [client.Line(1, 10, 1, 417, 1799143500)]
        asked = self.send(client.request("localhost", client.batch_body(
            STATION, "ef" * 16, sequence, 1799150400, 60, lines, client.Health(), None)))
        self.assertEqual(asked.status, 401, asked.raw)
        iterations, salt = client.salt_of(asked.body)
        key = client.batch_key(client.pbkdf2_value(password, salt, iterations))
        body = client.batch_body(STATION, "ef" * 16, sequence + 1, 1799150400, 60, lines,
                                 client.Health(), key)
        return client.read_reply(self.send(client.request("localhost", body)).body, key,
                                 client.request_tag(body))

    def test_a_station_learns_its_salt_and_again_after_a_rotation(self):
        self.assertEqual(self.learn_and_send(PASSWORD, 1).state, "new")
        rotated = station_passwords.new_password()
        self.stations_file().write_text(  # a rotation: another size, so every server sees it
            f"# rotated\n{STATION} = {station_passwords.hash_password(rotated)}\n")
        self.assertEqual(self.send(REQUESTS["resent"]).status, 403)  # the old K
        reply = self.learn_and_send(rotated, 3)
        self.assertEqual((reply.state, reply.highest), ("new", 1))

    def test_refused_batches_never_lock_a_weak_station(self):
        # Ten failures within ten minutes lock a weak station's form posts; no batch counts.
        for _ in range(12):
            for name in ("weak", "altered"):
                self.assertEqual(self.send(REQUESTS[name]).status, 403)
        self.assertEqual(self.send(form_request(form(13, 2, 417, PASSWORD, 8))).status, 200)

    def test_a_station_clock_three_hours_behind_is_corrected(self):
        real = time.time()
        taken = int(real - 3600) // 3600 * 3600 + 1800  # half past an hour, an hour or so ago
        hour = (taken // 3600 + 1) % 24  # of the next hour: a reading of the day before
        behind = 3 * 3600
        lines = [client.Line(1, hour, 1, 5, taken - behind), client.Line(2, 99, 1, 6,
                                                                          taken - behind)]
        body = client.batch_body(STATION, "ab" * 16, 1, int(real) - behind, 0, lines,
                                 client.Health(), KEY)
        reply = self.send(client.request("localhost", body))
        self.assertEqual(reply.status, 200, reply.raw)
        (*_, sent, corrected, dated), (*_, odd) = self.readings()
        self.assertEqual(milliseconds(sent), (taken - behind) * 1000)
        late = milliseconds(corrected) - taken * 1000  # within a second and the request's way
        self.assertTrue(0 <= late <= (time.time() - int(real)) * 1000, late)
        self.assertEqual(milliseconds(dated), (taken - 1800 + 3600 - 86400) * 1000)
        self.assertIsNone(odd)  # hour 99: its take-over time alone


class ReferenceBatchTest(BatchCases, unittest.TestCase):
    def start_peer(self, folder, stations):
        return station.start_server(folder, stations, lifetime=100)


class ProcessPhpBatchTest(BatchCases, unittest.TestCase):
    def start_peer(self, folder, stations):
        return station.start_apache(folder, stations, lifetime=100)

    def stations_file(self):
        return self.peer.root / "etc" / "stations.txt"


class PostgresBatchTest(BatchCases, unittest.TestCase):
    """batch.php on PostgreSQL, run by Debian's python3 (psycopg2)."""

    def start_peer(self, folder, stations):
        from test_postgresql import OnPostgres
        return OnPostgres(folder, stations)

    def database(self):
        return self.peer.cluster.url

    def stations_file(self):
        return self.peer.apache.root / "etc" / "stations.txt"

    def rows(self, query):
        from test_postgresql import connect
        with connect(self.peer.cluster) as db, db, db.cursor() as cursor:
            cursor.execute(query)
            return cursor.fetchall() if cursor.description else []

    def test_the_readmes_statements_make_the_batch_tables(self):
        from test_postgresql import readme_batch_tables
        self.assertEqual(self.send(form_request(form(13, 2, 417, PASSWORD, 8))).status, 200)
        for statement in readme_batch_tables():
            self.rows(statement)
        self.assertEqual(self.send(REQUESTS["good"]).status, 200)
        self.assertEqual(len(self.readings()), 4)


if __name__ == "__main__":
    unittest.main()
