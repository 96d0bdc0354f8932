"""Batches end to end (protocol = batch): the uploader, the module simulator and the reference
server's batch path. A cycle of scheduled runs with lines written between and during them, a
lost reply, a module restart, a dropped connection and runs killed at random moments, after
which every line written is stored exactly once and the password never went on the air; a
restored outbox whose serials come back with other content (409: a new stream); and a server
without the batch path, under batch (exit 7, protocol named) and batch-or-form (forms).

    test_batches.py Batches.test_cycle
    test_batches.py Batches.test_restored_outbox_starts_a_new_stream
    test_batches.py Batches.test_a_server_without_batches

Environment: UPLOADER. The cycle prints its random seed; BATCH_SEED repeats one.
"""

import hashlib
import http.client
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402
from test_unattended import PIN, ScriptedServer, exit_code  # noqa: E402

UPLOADER = os.path.abspath(os.environ.get("UPLOADER", "uploader"))
PASSWORD = "qwertyuiopasdfghjklz"  # 20 letters, as the station tool makes them
RUN_SECONDS = 300
SETTINGS = {"read_mode": "fast", "pause_on_error": "no", "outbox": "yes", "protocol": "batch",
            "reply_timeout": "3", "connect_timeout": "5", "reconnect_limit": "2",
            "run_time_limit": "240"}
# What the simulator does in each run of the cycle; "kill" ends the run by SIGKILL once the
# server has stored something of it (or at a random moment), "drain" runs the writer paused.
PLAN = ["ok", "lose-reply", "kill", "ok", "restart", "drop", "kill", "ok", "lose-reply", "drain"]
SIM_FAULTS = {"ok": [], "kill": [], "drain": [], "lose-reply": ["--lose-reply", "1"],
              "restart": ["--restart-after", "1"], "drop": ["--drop-after", "1"]}


def hashed(password, iterations=1000):
    """A stations file's entry of the password, as the station tool writes one."""
    salt = os.urandom(16)
    value = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
    return f"pbkdf2-sha256${iterations}${salt.hex()}${value.hex()}"


def stored(db):
    """(hour, block, value, stream, serial) of every reading stored, in arrival order."""
    if not Path(db).exists():
        return []
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as connection:
        return connection.execute("SELECT hour, block_id, data, stream_id, serial FROM uploads"
                                  " ORDER BY id").fetchall()


class Writer:
    """The logger's side: whole lines appended to tosend.txt, each value the line's number."""

    def __init__(self, folder, rng):
        self.path = Path(folder) / "tosend.txt"
        self.rng = rng
        self.written = []

    def write(self, count):
        lines = []
        for _ in range(count):
            self.written.append(len(self.written) + 1)
            value = self.written[-1]
            lines.append(f"{value % 24} {self.rng.randint(1, 4)} {value}\n")
        with open(self.path, "a", encoding="ascii") as file:
            file.write("".join(lines))


class SmallerLimit(ScriptedServer):
    """A peer in front of the reference server that answers 413 to a batch of more than `most`
    readings, as a server with a smaller limit would, and passes every other request on."""

    def __init__(self, server_port, most):
        self.server_port, self.most = server_port, most
        super().__init__()

    def _answer(self, connection, body):
        self.forms.append({})
        if body.count(b"\n") - 2 > self.most:
            connection.sendall(b"HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\n\r\n")
            return
        peer = http.client.HTTPConnection("127.0.0.1", self.server_port, timeout=10)
        peer.request("POST", "/gsm/batch.php", body, {"Host": "localhost"})
        reply = peer.getresponse()
        data = reply.read()
        peer.close()
        connection.sendall(f"HTTP/1.1 {reply.status} {reply.reason}\r\nContent-Length: "
                           f"{len(data)}\r\n\r\n".encode() + data)


class Batches(unittest.TestCase):
    def setUp(self):
        self.root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        self.runs = self.stations = 0
        self.station_folder()

    def station_folder(self):
        """A station's folder of its own; the tools' files go to its peers/."""
        self.stations += 1
        self.folder = self.root / f"station{self.stations}"
        self.peers = self.folder / "peers"
        self.peers.mkdir(parents=True)

    def start_reference_server(self):
        server = station.start_server(self.peers, {1: hashed(PASSWORD)}, lifetime=900)
        self.addCleanup(server.stop)
        return server

    def start_sim(self, server_port, faults=(), **settings):
        self.runs += 1
        folder = self.peers / f"run{self.runs}"
        folder.mkdir()
        sim = station.start_sim(folder, ["--pin", PIN, "--latency", "0.5",
                                         "--port-map", f"80={server_port}", *faults], link=folder / "modem", lifetime=RUN_SECONDS)
        self.addCleanup(sim.stop)
        station.write_ini(self.folder / "uploader.ini", {
            "server_address": "127.0.0.1", "server_host": "localhost", "password": PASSWORD,
            "pin": PIN, "port": sim.link, **SETTINGS, **settings})
        return sim

    def run_uploader(self, server_port, faults=(), **settings):
        sim = self.start_sim(server_port, faults, **settings)
        result = station.run(UPLOADER, self.folder, RUN_SECONDS)
        sim.stop()
        self.assertFalse(result.timed_out, result.out[-3000:])
        return result, sim.records()

    def killed_run(self, server_port, stop_when, longest):
        """A run killed once stop_when() holds, or after longest seconds."""
        sim = self.start_sim(server_port)
        process = subprocess.Popen([UPLOADER], cwd=self.folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + longest
        while process.poll() is None and time.monotonic() < deadline and not stop_when():
            time.sleep(0.01)
        if process.poll() is None:
            process.send_signal(signal.SIGKILL)
        process.wait(timeout=10)
        sim.stop()
        return sim.records()

    def assert_no_password_on_the_air(self, records):
        sent = station.tcp_sent(records)
        self.assertNotIn(PASSWORD.encode(), sent)
        self.assertNotIn(b"password=", sent)

    def test_cycle(self):
        seed = int(os.environ.get("BATCH_SEED", random.randrange(1 << 30)))
        print(f"seed {seed}", flush=True)
        rng = random.Random(seed)
        server = self.start_reference_server()
        writer = Writer(self.folder, rng)
        codes, commands = [], []
        for step in PLAN:
            if step != "drain":
                writer.write(rng.randint(1, 60))
            if step == "kill":
                before = len(stored(server.db))
                records = self.killed_run(server.port, lambda: len(stored(server.db)) > before,
                                          rng.uniform(5, 40))
            else:
                result, records = self.run_uploader(server.port, SIM_FAULTS[step])
                codes.append((step, exit_code(result)))
            self.assert_no_password_on_the_air(records)
            commands += station.commands(records)
        for _ in range(3):  # what the faults and kills left: runs without faults until none is
            if not (self.folder / "outbox.txt").exists():
                break
            result, records = self.run_uploader(server.port)
            codes.append(("after", exit_code(result)))
        rows = stored(server.db)
        values = sorted(row[2] for row in rows)
        print(f"lines written {len(writer.written)}, stored {len(set(values))}, lost "
              f"{len(set(writer.written) - set(values))}, stored twice "
              f"{len(values) - len(set(values))}; exit codes {codes}", flush=True)
        self.assertEqual(values, writer.written, f"seed {seed}")
        self.assertEqual(len({row[3:] for row in rows}), len(rows))  # a serial once a stream
        self.assertEqual(codes[-1][1], 0, result.out[-3000:])
        self.assertFalse((self.folder / "outbox.txt").exists())
        self.assertFalse((self.folder / "tosend-rejected.txt").exists())
        self.assertIn("AT+CSQ", commands)
        self.assertRegex(self.folder.joinpath("runs.log").read_text(encoding="latin-1"),
                         r"clock offset [-+]?\d+ s")

    def test_a_restored_outbox_starts_a_new_stream(self):
        server = self.start_reference_server()
        Writer(self.folder, random.Random(1)).write(3)
        # The disk's copy, made while its lines were taken over but not yet sent.
        outbox = self.folder / "outbox.txt"
        self.killed_run(server.port, outbox.exists, 60)
        image = {path.name: path.read_bytes() for path in self.folder.glob("outbox.*")}
        self.assertIn("outbox.txt", image)
        result, _ = self.run_uploader(server.port)
        self.assertEqual(exit_code(result), 0, result.out[-3000:])
        # Restored with a damaged line: the stream's third serial with another value.
        for path in self.folder.glob("outbox.*"):
            path.unlink()
        for name, data in image.items():
            (self.folder / name).write_bytes(data)
        text = outbox.read_text(encoding="ascii").splitlines(keepends=True)
        outbox.write_text("".join(text[:-1]) + text[-1].replace(" 3\n", " 1003\n"),
                          encoding="ascii")
        result, _ = self.run_uploader(server.port)
        self.assertEqual(exit_code(result), 0, result.out[-3000:])
        self.assertIn("new stream", result.out)
        streams = {}
        for _, _, value, stream, serial in stored(server.db):
            streams.setdefault(stream, []).append((serial, value))
        self.assertEqual(sorted(sorted(values) for values in streams.values()),
                         [[(1, 1), (2, 2), (3, 3)], [(1, 1), (2, 2), (3, 1003)]])

    def test_a_batch_too_large_goes_in_halves(self):
        server = self.start_reference_server()
        peer = SmallerLimit(server.port, 8)
        self.addCleanup(peer.stop)
        writer = Writer(self.folder, random.Random(3))
        writer.write(30)
        result, _ = self.run_uploader(peer.port)
        self.assertEqual(exit_code(result), 0, result.out[-3000:])
        self.assertIn("too large (413): 7 lines a batch from now on", result.out)
        self.assertEqual(sorted(row[2] for row in stored(server.db)), writer.written)

    def test_a_server_without_batches(self):
        for protocol, code, forms in (("batch", 7, 0), ("batch-or-form", 0, 2)):
            with self.subTest(protocol):
                self.station_folder()
                server = ScriptedServer([(404, [])])
                self.addCleanup(server.stop)
                Writer(self.folder, random.Random(2)).write(2)
                result, records = self.run_uploader(server.port, protocol=protocol)
                self.assertEqual(exit_code(result), code, result.out[-3000:])
                self.assertIn("protocol", result.out)
                self.assertEqual(
                    sum(1 for form in server.forms if form.get("password") == PASSWORD), forms)
                if protocol == "batch":
                    self.assert_no_password_on_the_air(records)
                    self.assertIn("protocol", (self.folder / "gprs.log").read_text("latin-1"))


if __name__ == "__main__":
    unittest.main()
