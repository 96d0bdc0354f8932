"""What both upload servers must do: the worked examples of server/CONTRACT.md, and what they
do with their database and with failed passwords, as test cases that each server's test file
runs against its own peer (see PeerCases)."""

import contextlib
import os
import selectors
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import contract_examples  # noqa: E402
import station  # noqa: E402
sys.path.insert(0, str(station.REPO / "server"))
import station_passwords  # noqa: E402
from http_reply import read_reply  # noqa: E402
from upload_requests import body, exchange_all, request, statuses  # noqa: E402

OLD_TABLE = """CREATE TABLE uploads (id INTEGER PRIMARY KEY, station_id INTEGER NOT NULL,
    hour INTEGER NOT NULL, block_id INTEGER NOT NULL, data INTEGER NOT NULL,
    received_at TEXT NOT NULL, UNIQUE (station_id, hour, block_id, data))"""
OTHER_PASSWORD = "otherpwd"
STRONG_PASSWORD = station_passwords.new_password()


def hours_ago(hours):
    moment = datetime.now(timezone.utc) - timedelta(hours=hours)
    return moment.isoformat(timespec="milliseconds")


def first_line(stream, timeout):
    """The stream's first line, "" when none comes within timeout seconds."""
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        return stream.readline() if selector.select(timeout) else ""


READINGS = "SELECT station_id, hour, block_id, data, arrivals FROM uploads ORDER BY id"


def owned_like_folder(path):
    """A file the test made, given to the owner of its folder (the web server's user)."""
    status = os.stat(Path(path).parent)
    if os.geteuid() == 0:
        os.chown(path, status.st_uid, status.st_gid)


class PeerCases:
    """Mixed into a unittest.TestCase whose start_peer(folder, stations, database) starts a
    server with .port and .db (a copy of the SQLite file database when that is not None), and
    whose log() is the text of its refusal log. A peer on another database overrides the
    methods that reach the database: rows, start_on_first_form, write_lock_held and
    refuse_arrivals. A peer whose replies are never longer than some bytes, but for the headers
    of the contract's table, says so in LONGEST_REPLY."""

    LONGEST_REPLY = None

    def rows(self, query):
        with contextlib.closing(sqlite3.connect(self.peer.db)) as connection:
            return connection.execute(query).fetchall()

    def readings(self):
        """(station_id, hour, block_id, data, arrivals) per reading, in arrival order."""
        return self.rows(READINGS)

    def start_on_first_form(self, lines):
        """Starts the peer on a table of the first form holding lines (station_id, hour,
        block_id, data, received_at), as a server of that form left it."""
        db = Path(self.folder) / "old.db"
        with contextlib.closing(sqlite3.connect(db)) as old, old:
            old.execute(OLD_TABLE)
            old.executemany("INSERT INTO uploads (station_id, hour, block_id, data, received_at)"
                            " VALUES (?, ?, ?, ?, ?)", lines)
        self.start(db)

    @contextlib.contextmanager
    def write_lock_held(self):
        """Holds the database's write lock (and a reader's snapshot) while in the block."""
        reader = sqlite3.connect(self.peer.db, isolation_level=None)
        writer = sqlite3.connect(self.peer.db, isolation_level=None)
        try:
            reader.execute("BEGIN")
            reader.execute("SELECT COUNT(*) FROM uploads").fetchall()
            writer.execute("BEGIN IMMEDIATE")
            yield
            writer.execute("COMMIT")
            reader.execute("COMMIT")
        finally:
            reader.close()
            writer.close()

    def refuse_arrivals(self, message):
        """Makes every insert into arrivals fail with the message."""
        with contextlib.closing(sqlite3.connect(self.peer.db, isolation_level=None)) as db:
            db.execute("CREATE TRIGGER refuse BEFORE INSERT ON arrivals"
                       f" BEGIN SELECT RAISE(ABORT, '{message}'); END")

    def setUp(self):
        self.folder = self.enterContext(tempfile.TemporaryDirectory())

    def start(self, database=None):
        stations = {1: station.PASSWORD, 2: OTHER_PASSWORD,
                    3: station_passwords.hash_password(STRONG_PASSWORD)}
        self.peer = self.start_peer(self.folder, stations, database)
        self.addCleanup(self.peer.stop)

    def exchange(self, data, source="127.0.0.1", timeout=20):
        """Sends data on a connection of its own; the reply."""
        with socket.create_connection(("127.0.0.1", self.peer.port), timeout=timeout,
                                      source_address=(source, 0)) as sock:
            sock.sendall(data)
            return read_reply(sock)

    def upload(self, form, source="127.0.0.1", timeout=20):
        return self.exchange(request(form), source, timeout).status

    def test_the_contract_s_worked_examples_and_nothing_stored_but_the_lines_taken(self):
        self.start()
        cases = contract_examples.examples()
        for case in cases:
            with self.subTest(case.name):
                reply = self.exchange(case.data)
                self.assertEqual(reply.status, case.status, reply.raw)
                if case.body is None:
                    self.assertNotIn(b"OK", reply.raw)
                else:
                    self.assertEqual(reply.body, case.body, reply.raw)
                for name, value in case.headers.items():
                    self.assertEqual(reply.header(name), value, reply.raw)
                if self.LONGEST_REPLY and not case.headers:
                    self.assertLessEqual(len(reply.raw), self.LONGEST_REPLY, reply.raw)
        self.assertEqual(self.readings(), contract_examples.stored(cases))

    def test_resends_within_the_window_join_a_reading_and_older_tables_are_migrated(self):
        # The first form's table, as a server of that form left it: a line of 19 hours ago
        # is within the default 20-hour window, one of 21 hours ago past it.
        self.start_on_first_form([(1, 13, 2, 417, hours_ago(19)), (1, 13, 2, 418, hours_ago(21))])
        cases = [("within the window", 417, 1), ("past the window", 418, 0),
                 ("a new line", 419, 0), ("its hourly resend", 419, 1)]
        for name, data, _ in cases:
            with self.subTest(name):
                self.assertEqual(self.upload(body(13, 2, data)), 200)
        self.assertEqual(self.readings(), [(1, 13, 2, 417, 2), (1, 13, 2, 418, 1),
                                           (1, 13, 2, 418, 1), (1, 13, 2, 419, 2)])
        addresses = self.rows("SELECT address FROM arrivals ORDER BY id")
        self.assertEqual(addresses, [("",), ("",)] + [("127.0.0.1",)] * 4)

    def test_a_large_old_database_is_migrated_by_the_tool_while_uploads_go_on(self):
        # Past what a server migrates itself: 503 with Retry-After until the tool's step is
        # done (killed once and run again), while the server of the first form still writes;
        # then every row is there once.
        rows = 150_000
        db = Path(self.folder) / "large.db"
        with sqlite3.connect(db) as old:
            old.execute(OLD_TABLE)
            old.executemany("INSERT INTO uploads (station_id, hour, block_id, data, received_at)"
                            " VALUES (2, ?, 1, ?, ?)", ((n % 24, n, hours_ago(30))
                                                        for n in range(rows)))
        self.start(db)
        self.assertEqual(self.upload(body(13, 2, 1)), 503)
        migrate = [station.PYTHON, station.REPO / "server" / "stations.py", "migrate", "--db",
                   self.peer.db]
        killed = self.started(migrate)
        self.assertIn(" rows migrated ", first_line(killed.stderr, 60))  # a batch, then killed
        killed.kill()
        killed.communicate(timeout=60)
        tool = self.started(migrate)  # goes on from there
        old_server_rows, answers = self.write_as_the_old_server(tool), []
        deadline = time.monotonic() + 120
        while tool.poll() is None and time.monotonic() < deadline:
            answers.append(self.upload(body(13, 2, len(answers))))
        progress = tool.communicate(timeout=120)[1]
        self.assertEqual(tool.returncode, 0, progress)
        self.assertIn(f"{rows + old_server_rows} of ", progress)
        self.assertLessEqual(set(answers), {200, 503})
        stored = [data for data, status in enumerate(answers) if status == 200]
        self.assertEqual(self.upload(body(13, 2, len(answers))), 200)
        with sqlite3.connect(self.peer.db) as connection:
            self.assertEqual(connection.execute("SELECT COUNT(*) FROM uploads WHERE station_id = 2"
                                                ).fetchone()[0], rows + old_server_rows)
            self.assertEqual(connection.execute("SELECT data FROM uploads WHERE station_id = 1"
                                                " ORDER BY id").fetchall(),
                             [(data,) for data in stored + [len(answers)]])
            self.assertEqual(connection.execute("SELECT COUNT(*) FROM arrivals").fetchone()[0],
                             rows + old_server_rows + len(stored) + 1)
        self.assertIn("run stations.py migrate --db FILE", self.log())

    def started(self, command):
        """The command running, its standard error a pipe; killed at the test's end."""
        run = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: run.poll() is None and (run.kill(), run.communicate(timeout=10)))
        return run

    def write_as_the_old_server(self, tool):
        """Inserts rows of the first form while the migration runs, as a server of that form
        would, until the tool is done or the table is no longer of that form; how many."""
        written = 0
        with sqlite3.connect(self.peer.db, timeout=30, isolation_level=None) as old:
            while tool.poll() is None and written < 200:
                try:
                    old.execute("INSERT INTO uploads (station_id, hour, block_id, data,"
                                " received_at) VALUES (2, 0, 2, ?, ?)", (written, hours_ago(0)))
                except sqlite3.Error:  # migrated meanwhile
                    break
                written += 1
                time.sleep(0.01)
        return written

    def test_concurrent_clients_with_duplicates_store_each_line_once(self):
        # 150 clients at once (Debian's MaxRequestWorkers), each sending its own line and its
        # neighbour's on one connection: every line arrives twice, from two clients. They come
        # from five addresses, within Apache's limit per address. A tool's password: first
        # checks at once of a weak one count as failures until they pass.
        self.start()
        lines = [(3, hour, block, 1000 + block) for hour in range(15) for block in range(10)]
        forms = [body(*line[1:], STRONG_PASSWORD, 3) for line in lines]
        requests = [request(form) + request(forms[(number + 1) % len(forms)])
                    for number, form in enumerate(forms)]
        answers = exchange_all(self.peer.port, requests, 120,
                               [f"127.0.0.{number}" for number in range(1, 6)])
        self.assertEqual([statuses(answer) if answer else None for answer in answers],
                         [[200, 200]] * len(lines))
        self.assertEqual(sorted(self.readings()), [(*line, 2) for line in lines])

    def test_uploads_wait_out_a_held_lock_and_a_database_error_is_a_500(self):
        self.start()
        self.assertEqual(self.upload(body(13, 2, 417)), 200)  # makes the tables
        held = {}
        thread = threading.Thread(target=lambda: held.update(
            status=self.upload(body(13, 2, 418), timeout=60)))
        with self.write_lock_held():  # held past both servers' former busy time-outs
            thread.start()
            time.sleep(11)
        thread.join(60)
        self.assertEqual(held.get("status"), 200)
        self.refuse_arrivals("disk on fire")
        before = self.log().count("disk on fire")
        self.assertEqual(self.upload(body(13, 2, 419)), 500)
        self.assertEqual(self.log().count("disk on fire") - before, 1, self.log())
        self.assertEqual(self.readings(), [(1, 13, 2, 417, 1), (1, 13, 2, 418, 1)])

    def test_failed_passwords_lock_a_weak_station_only(self):
        # Stations 1 and 2 have passwords in the clear (weak), station 3 a generated one.
        self.start()
        wrong = body(13, 2, 417, password="wrongpwd")
        self.assertEqual([self.upload(wrong) for _ in range(10)], [403] * 10)
        strong_wrong = body(13, 2, 417, password="wrongpwd", station_id=3)
        self.assertEqual([self.upload(strong_wrong) for _ in range(12)], [403] * 12)
        cases = [("the weak station, right password", "127.0.0.1", 1, station.PASSWORD, 429),
                 ("the weak station from another address", "127.0.0.2", 1, station.PASSWORD,
                  429),
                 ("another weak station, same address", "127.0.0.1", 2, OTHER_PASSWORD, 200),
                 ("the strong station after 12 failures", "127.0.0.1", 3, STRONG_PASSWORD, 200)]
        for name, source, station_id, password, status in cases:
            with self.subTest(name):
                form = body(13, 2, 417, password=password, station_id=station_id)
                self.assertEqual(self.upload(form, source), status)
        log = self.log()
        self.assertEqual(log.count("wrong password"), 22, log)
        self.assertEqual(log.count("locked for 600 s after 10 failed passwords"), 3, log)
        self.assertNotIn("wrongpwd", log)
        self.assertNotIn(station.PASSWORD, log)
        refused = self.rows("SELECT minute, address, station_id, status, reason FROM refusals")
        self.assertEqual(len(refused), len({row[:3] + row[4:] for row in refused}))
        self.assertEqual({row[1:] for row in refused}, {
            ("127.0.0.1", "1", 403, "wrong password"),
            ("127.0.0.1", "1", 403, "wrong password; locked for 600 s after 10 failed passwords"),
            ("127.0.0.1", "1", 429, "locked for 600 s after 10 failed passwords"),
            ("127.0.0.2", "1", 429, "locked for 600 s after 10 failed passwords"),
            ("127.0.0.1", "3", 403, "wrong password")})
        self.assertEqual(self.upload(body(1, 1, 1).replace("station_id=1", "station_id=%01%5c")),
                         400)
        # Apache's error log doubles each backslash of process.php's line.
        self.assertRegex(self.log(), r"station=\\{1,2}x01\\{1,2}x5c 400 station_id")
