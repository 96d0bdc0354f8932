"""A station on the test bench: the reference server, the module simulator and a program
under test, all inside one temporary folder and on loopback only.

Every process is started here and stopped here by its process id, also when the test fails;
each also gets a lifetime, so nothing outlives a test that is killed. Use it like this:

    with tempfile.TemporaryDirectory() as tmp, Station(tmp, sim_args=["--latency", "3"]) as st:
        result = st.run_uploader(uploader, ["13 2 417"], timeout=120)
        assert result.returncode == 0
        assert st.commands()[:3] == ["AT+CBC", "at+cgmi", "at+cpas"]
        assert st.rows() == [(1, 13, 2, 417)]

Station(folder, sim_args=(), server_args=(), *, password=PASSWORD, pin=PIN, station_id=1,
        ini=None, server=True, sim=True, lifetime=600)
    Starts the server (station_id with password), then the simulator (with --pin PIN and
    --port-map 80=<server port>; sim_args come after these and may override them), and writes
    uploader.ini in the folder. ini={key: value} overrides or adds keys, a value None drops
    the key. The tools' own files go to folder/peers/. Attributes: folder, peers, server,
    sim, link (the pseudo-terminal's link), ini_path.
  run_uploader(command, tosend=None, timeout=300, input=b"", env=None) -> Result
    Writes tosend.txt (a list of lines, each followed by LF; or a str or bytes written as
    it is; None writes nothing), runs command (a path or an argument list) in the folder.
  commands()   the command lines the simulator received, without CR
  records()    every transcript record (see tools/modemsim/transcript.py)
  tcp_sent()   the bytes the simulator sent to the server
  messages()   the text messages as (destination, text)
  rows()       the server's rows as (station_id, hour, block_id, data), in arrival order
  file(name)   bytes of a file in the folder, None when it does not exist (gprs.log ...)
  wait_for(predicate, timeout)   polls predicate(records) until it holds; the records
  stop()       stops everything; also done on leaving the with block

Functions, for tests that need the parts on their own:
  free_port() -> a free loopback TCP port (the tools pick their own when given 0)
  start_server(folder, stations={1: PASSWORD}, args=(), lifetime=600) -> Server
      .port .db .pid .stop() .log() (its stderr: one line per request)
  start_sim(folder, args=(), link=None, lifetime=600) -> Sim
      .link .device .transcript .pid .stop() .records() .commands()
  write_ini(path, settings), write_tosend(path, lines)
  run(command, cwd, timeout, input=b"", env=None) -> Result
      .returncode .stdout .stderr (bytes) .out .err (text, Latin-1) .timed_out .seconds
  db_rows(path, with_time=False), open_port(path) (a raw pseudo-terminal end, 9600 8N1)
  read_transcript, commands, tcp_sent, messages, events, stream: the transcript readers
"""

import os
import signal
import socket
import sqlite3
import subprocess
import sys
import termios
import time
import tty
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SIM = REPO / "tools" / "modem-sim"
SERVER = REPO / "server" / "upload_server.py"
PYTHON = sys.executable
PASSWORD = "secretpw"
PIN = "1234"
START_TIMEOUT = 10.0

sys.path.insert(0, str(REPO / "tools"))
from modemsim.transcript import commands, events, messages, stream, tcp_sent  # noqa: E402
from modemsim.transcript import read as read_transcript  # noqa: E402
from modemsim.transcript import wait_for as wait_for_records  # noqa: E402


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Process:
    """A tool started in the background; output goes to NAME.out and NAME.err."""

    def __init__(self, name, argv, folder):
        self.name = name
        self.out_path = Path(folder) / f"{name}.out"
        self.err_path = Path(folder) / f"{name}.err"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen([str(a) for a in argv], cwd=folder,
                                          stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def log(self):
        return self.err_path.read_text(encoding="latin-1")

    def wait_for_file(self, path, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not Path(path).exists():
            if not self.alive():
                raise RuntimeError(f"{self.name} ended at start: {self.log()}")
            if time.monotonic() >= deadline:
                self.stop()
                raise RuntimeError(f"{self.name} not ready after {timeout} s: {self.log()}")
            time.sleep(0.02)
        return Path(path).read_text(encoding="utf-8").strip()

    def stop(self, timeout=5.0):
        if self.alive():
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
        self.popen.wait(timeout)


class Server(Process):
    def __init__(self, folder, stations, args, lifetime):
        folder = Path(folder)
        self.db = folder / "uploads.db"
        self.stations_path = folder / "stations.txt"
        self.stations_path.write_text("".join(f"{k} = {v}\n" for k, v in stations.items()))
        port_file = folder / "server.port"
        super().__init__("server", [PYTHON, SERVER, "--port", "0", "--port-file", port_file,
                                    "--db", self.db, "--stations", self.stations_path,
                                    "--lifetime", lifetime, *args], folder)
        self.port = int(self.wait_for_file(port_file))


class Sim(Process):
    def __init__(self, folder, args, link, lifetime):
        folder = Path(folder)
        self.link = Path(link) if link else folder / "modem"
        self.transcript = folder / "transcript.jsonl"
        ready_file = folder / "sim.ready"
        super().__init__("sim", [PYTHON, SIM, "--link", self.link, "--transcript",
                                 self.transcript, "--ready-file", ready_file,
                                 "--lifetime", lifetime, *args], folder)
        self.device = self.wait_for_file(ready_file)

    def records(self):
        return read_transcript(self.transcript)

    def commands(self):
        return commands(self.records())


def start_server(folder, stations=None, args=(), lifetime=600):
    return Server(folder, stations or {1: PASSWORD}, args, lifetime)


def start_sim(folder, args=(), link=None, lifetime=600):
    return Sim(folder, args, link, lifetime)


def write_ini(path, settings):
    Path(path).write_text("".join(f"{k} = {v}\n" for k, v in settings.items()))


def write_tosend(path, lines):
    if isinstance(lines, str):
        lines = lines.encode("latin-1")
    elif not isinstance(lines, bytes):
        lines = "".join(line + "\n" for line in lines).encode("latin-1")
    Path(path).write_bytes(lines)


@dataclass
class Result:
    returncode: int
    stdout: bytes
    stderr: bytes
    timed_out: bool
    seconds: float

    @property
    def out(self):
        return self.stdout.decode("latin-1")

    @property
    def err(self):
        return self.stderr.decode("latin-1")


def run(command, cwd, timeout, input=b"", env=None):
    """Runs a program to its end or until the time-out, when it is killed."""
    argv = [str(command)] if isinstance(command, (str, Path)) else [str(a) for a in command]
    started = time.monotonic()
    process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        stdout, stderr = process.communicate(input, timeout=timeout)
        timed_out = False
    except subprocess.TimeoutExpired:
        process.kill()
        stdout, stderr = process.communicate(timeout=10)
        timed_out = True
    return Result(process.returncode, stdout, stderr, timed_out, time.monotonic() - started)


def db_rows(path, with_time=False):
    if not Path(path).exists():
        return []
    columns = "station_id, hour, block_id, data" + (", received_at" if with_time else "")
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return db.execute(f"SELECT {columns} FROM uploads ORDER BY id").fetchall()
    finally:
        db.close()


def open_port(path):
    """Opens a pseudo-terminal end as the uploader does: raw, 9600 8N1, no controlling tty."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attributes = termios.tcgetattr(fd)
    attributes[4] = attributes[5] = termios.B9600
    termios.tcsetattr(fd, termios.TCSANOW, attributes)
    return fd


class Station:
    def __init__(self, folder, sim_args=(), server_args=(), *, password=PASSWORD, pin=PIN,
                 station_id=1, ini=None, server=True, sim=True, lifetime=600):
        self.folder = Path(folder)
        self.peers = self.folder / "peers"
        self.sim_args, self.server_args = list(sim_args), list(server_args)
        self.password, self.pin, self.station_id = password, pin, station_id
        self.ini_overrides = ini or {}
        self.want_server, self.want_sim = server, sim
        self.lifetime = lifetime
        self.server = self.sim = None
        self.link = self.peers / "modem"
        self.ini_path = self.folder / "uploader.ini"

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        self.peers.mkdir(parents=True, exist_ok=True)
        port_map = []
        if self.want_server:
            self.server = start_server(self.peers, {self.station_id: self.password},
                                       self.server_args, self.lifetime)
            port_map = ["--port-map", f"80={self.server.port}"]
        if self.want_sim:
            self.sim = start_sim(self.peers, ["--pin", self.pin, *port_map, *self.sim_args],
                                 self.link, self.lifetime)
        settings = {"server_address": "127.0.0.1", "server_host": "localhost",
                    "password": self.password, "pin": self.pin, "port": self.link,
                    "station_id": self.station_id, "apn": "net"}
        settings.update(self.ini_overrides)
        write_ini(self.ini_path, {k: v for k, v in settings.items() if v is not None})

    def stop(self):
        for process in (self.sim, self.server):
            if process is not None:
                process.stop()

    def run_uploader(self, command, tosend=None, timeout=300, input=b"", env=None):
        if tosend is not None:
            write_tosend(self.folder / "tosend.txt", tosend)
        return run(command, self.folder, timeout, input, env)

    def records(self):
        return self.sim.records()

    def commands(self):
        return commands(self.records())

    def tcp_sent(self):
        return tcp_sent(self.records())

    def messages(self):
        return messages(self.records())

    def rows(self, with_time=False):
        return db_rows(self.server.db, with_time)

    def file(self, name):
        path = self.folder / name
        return path.read_bytes() if path.exists() else None

    def wait_for(self, predicate, timeout):
        return wait_for_records(self.sim.transcript, predicate, timeout)
