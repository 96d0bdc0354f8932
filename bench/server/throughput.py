#!/usr/bin/env python3
"""Uploads per second of both servers side by side, with the storage floor, in one run.

    bench/server/throughput.py [--baseline REVISION] [--uploads N] [--rounds R]

50 keep-alive clients, each a station of its own with a password as the station tool makes
them (a PBKDF2 hash in the stations file), send uploads of new readings one after another
on their connection (a new connection when the server closes one). Measured, each the median
of R rounds (3) of N uploads (3,000) on a fresh server, with its CPU time per upload:

- upload_server.py and process.php (Debian's Apache with mod_php, the tests' set-up, the
  clients spread over five loopback addresses) as they are;
- the same two of REVISION (default e4c4fea, before the servers remembered a password that
  matched), taken from git into a temporary folder;
- the floor: the servers' own storage step (readings_db.add_arrival, WAL, synchronous FULL)
  called N times in a loop, without HTTP.

The clock starts after 500 uploads of warm-up (Apache starts its workers a few a second);
the CPU time covers them too.

Goal: process.php at least three times the baseline's figure; upload_server.py not below it.
"""

import argparse
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
sys.path.insert(0, str(REPO / "server"))
import readings_db  # noqa: E402
import station  # noqa: E402
import station_passwords  # noqa: E402
from upload_requests import body, request  # noqa: E402

CLIENTS = 50
SOURCES = [f"127.0.0.{number}" for number in range(1, 6)]  # within Apache's K per address
TIMEOUT = 120.0
WARM_UP = 500  # uploads before the clock starts


class Client:
    """One station's keep-alive connection: a request out, its reply in, the next one."""

    def __init__(self, port, station_id, password, source):
        self.port, self.station_id, self.password, self.source = port, station_id, password, source
        self.sock, self.data, self.pending, self.sent = None, 0, b"", 0.0

    def connect(self, selector):
        self.sock = socket.socket()
        self.sock.bind((self.source, 0))
        self.sock.connect(("127.0.0.1", self.port))
        self.sock.setblocking(False)
        selector.register(self.sock, selectors.EVENT_READ, self)

    def send(self):
        self.data += 1
        self.pending, self.sent = b"", time.monotonic()
        self.sock.sendall(request(body(13, 2, self.data, self.password, self.station_id)))

    def receive(self, selector):
        """True when a whole reply arrived; a closed connection is opened again and the
        request sent anew."""
        chunk = self.sock.recv(4096)
        if not chunk:
            selector.unregister(self.sock)
            self.sock.close()
            self.connect(selector)
            self.data -= 1
            self.send()
            return False
        self.pending += chunk
        head, separator, rest = self.pending.partition(b"\r\n\r\n")
        if not separator:
            return False
        if not head.startswith(b"HTTP/1.1 200"):
            raise SystemExit(f"an upload was refused: {head!r}")
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        return len(rest) >= length


def uploads_per_second(port, passwords, uploads):
    """The rate of the uploads after a warm-up of WARM_UP of them (Apache starts its workers
    a few a second; every station's first upload is checked by its hash)."""
    return requests_per_second(
        [Client(port, station_id, password, SOURCES[number % len(SOURCES)])
         for number, (station_id, password) in enumerate(passwords.items())], uploads, WARM_UP)


def requests_per_second(clients, requests, warm_up, latencies=None):
    """The rate of the clients' requests, each sending its next on its reply, after a
    warm-up of warm_up requests; each one's seconds from sending to its reply appended to
    latencies after the warm-up."""
    done, end = -warm_up, time.monotonic() + TIMEOUT
    with selectors.DefaultSelector() as selector:
        for client in clients:
            client.connect(selector)
        for client in clients:
            client.send()
        while done < requests:
            if time.monotonic() > end:
                raise SystemExit("the server did not answer in time")
            for key, _ in selector.select(1):
                if key.data.receive(selector):
                    done += 1
                    if done > 0 and latencies is not None:
                        latencies.append(time.monotonic() - key.data.sent)
                    key.data.send()
                    if done == 0:
                        started = time.monotonic()
        seconds = time.monotonic() - started
        for client in clients:
            client.sock.close()
    return done / seconds


def floor(uploads):
    with tempfile.TemporaryDirectory() as folder:
        db = readings_db.open_writer(str(Path(folder) / "uploads.db"))
        started = time.monotonic()
        for number in range(uploads):
            readings_db.add_arrival(db, (1 + number % CLIENTS, 13, 2, number), "127.0.0.1")
        return uploads / (time.monotonic() - started)


def reference_server(server_folder):
    def start(folder, stations):
        folder = Path(folder)
        (folder / "stations.txt").write_text("".join(f"{k} = {v}\n" for k, v in stations.items()))
        process = station.Process("server", [
            station.PYTHON, server_folder / "upload_server.py", "--port", "0", "--port-file",
            folder / "port", "--db", folder / "uploads.db", "--stations",
            folder / "stations.txt", "--lifetime", TIMEOUT * 2], folder)
        process.port = int(process.wait_for_file(folder / "port"))
        return process
    return start


def apache(server_folder):
    def start(folder, stations):
        process = station.start_apache(folder, stations, lifetime=TIMEOUT * 2)
        (process.root / "www" / "gsm" / "process.php").write_bytes(
            (server_folder / "php" / "process.php").read_bytes())
        return process
    return start


def cpu_seconds(group):
    """User and system time of the processes in the process group, so far."""
    ticks = 0
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group:
            ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def measure(start, stations, passwords, uploads):
    """Uploads per second, and the server's CPU milliseconds per upload, which a loaded
    machine changes less."""
    with tempfile.TemporaryDirectory() as folder:
        server = start(folder, stations)
        try:
            group = os.getpgid(server.pid)
            before = cpu_seconds(group)
            rate = uploads_per_second(server.port, passwords, uploads)
            return rate, (cpu_seconds(group) - before) * 1000 / (uploads + WARM_UP)
        finally:
            server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", default="e4c4fea")
    parser.add_argument("--uploads", type=int, default=3000)
    parser.add_argument("--rounds", type=int, default=3)
    settings = parser.parse_args()
    passwords = {number: station_passwords.new_password() for number in range(1, CLIENTS + 1)}
    stations = {number: station_passwords.hash_password(password)
                for number, password in passwords.items()}
    with tempfile.TemporaryDirectory() as old:
        archive = subprocess.run(["git", "-C", REPO, "archive", settings.baseline, "server"],
                                 check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", old], input=archive, check=True)
        servers = [("upload_server.py", reference_server(REPO / "server")),
                   (f"upload_server.py {settings.baseline}",
                    reference_server(Path(old) / "server")),
                   ("process.php", apache(REPO / "server")),
                   (f"process.php {settings.baseline}", apache(Path(old) / "server"))]
        figures = {name: [] for name, _ in servers}
        figures["floor"] = []
        for _ in range(settings.rounds):
            figures["floor"].append((floor(settings.uploads), None))
            for name, start in servers:
                figures[name].append(measure(start, stations, passwords, settings.uploads))
    rate = {name: statistics.median(value[0] for value in values)
            for name, values in figures.items()}
    print(f"{CLIENTS} keep-alive clients, {settings.uploads} uploads, median of "
          f"{settings.rounds} rounds:")
    print(f"  {'':32} {'uploads/s':>9}  {'of the floor':>12}  server CPU ms per upload")
    for name, values in figures.items():
        cpu = "" if name == "floor" else \
            f"{statistics.median(value[1] for value in values):.2f}"
        print(f"  {name:32} {rate[name]:9.0f}  {rate[name] / rate['floor']:12.2f}  {cpu:>8}")
    for name in ("upload_server.py", "process.php"):
        ratio = rate[name] / rate[f"{name} {settings.baseline}"]
        print(f"{name}: {ratio:.1f}x {settings.baseline}'s uploads/s")


if __name__ == "__main__":
    main()
