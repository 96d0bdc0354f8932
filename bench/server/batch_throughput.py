#!/usr/bin/env python3
"""Readings per second that the reference server stores from batches of 100, against the form
uploads per second it stores, side by side in one run.

    bench/server/batch_throughput.py [--uploads N] [--batches B] [--rounds R]

50 keep-alive clients, each a station of its own with a password as the station tool makes
them, send one request after another on their connection: form uploads of new readings
(bench/server/throughput.py's clients, N = 3,000 of them after its warm-up), then, on a fresh
server, batches of 100 new readings (server/BATCH.md, B = 300 batches after a warm-up of 50),
each tagged by tests/support/batch_client.py. Each figure is the median of R rounds (3), with
the server's CPU time per reading.

Goal: batched readings stored at least 10 times as fast as form uploads.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import throughput  # noqa: E402
from throughput import CLIENTS, SOURCES, TIMEOUT, cpu_seconds, reference_server  # noqa: E402

sys.path.insert(0, str(throughput.REPO / "tests" / "support"))
import batch_client  # noqa: E402
import station_passwords  # noqa: E402

READINGS = 100  # per batch
WARM_UP = 50  # batches before the clock starts


class BatchClient(throughput.Client):
    """One station's keep-alive connection sending batches of READINGS new readings."""

    def __init__(self, port, station_id, key, source):
        super().__init__(port, station_id, None, source)
        self.key, self.sequence, self.stream = key, 0, os.urandom(16).hex()

    def send(self):
        self.sequence += 1
        self.pending = b""
        now = int(time.time())
        first = (self.sequence - 1) * READINGS + 1
        lines = [batch_client.Line(serial, serial % 24, 1 + serial % 4, serial, now - 3600)
                 for serial in range(first, first + READINGS)]
        body = batch_client.batch_body(self.station_id, self.stream, self.sequence, now, 60,
                                       lines, batch_client.Health(), self.key)
        self.sock.sendall(batch_client.request("localhost", body))

    def receive(self, selector):
        done = super().receive(selector)
        if done and b"\nnew " not in self.pending:
            raise SystemExit(f"a batch was not stored: {self.pending!r}")
        return done


def batches_per_second(port, keys, batches):
    return throughput.requests_per_second(
        [BatchClient(port, station_id, key, SOURCES[number % len(SOURCES)])
         for number, (station_id, key) in enumerate(keys.items())], batches, WARM_UP)


def measure(stations, count, requests_per_second, requests, per_request):
    """(readings per second, the server's CPU ms per reading) on a fresh reference server."""
    with tempfile.TemporaryDirectory() as folder:
        server = reference_server(throughput.REPO / "server")(folder, stations)
        try:
            group = os.getpgid(server.pid)
            before = cpu_seconds(group)
            rate = requests_per_second(server.port, count, requests)
            cpu = (cpu_seconds(group) - before) * 1000 / ((requests + per_request[1])
                                                        * per_request[0])
            return rate * per_request[0], cpu
        finally:
            server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--uploads", type=int, default=3000)
    parser.add_argument("--batches", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3)
    settings = parser.parse_args()
    passwords = {number: station_passwords.new_password() for number in range(1, CLIENTS + 1)}
    stations = {number: station_passwords.hash_password(password)
                for number, password in passwords.items()}
    keys = {number: batch_client.batch_key(bytes.fromhex(secret.split("$")[3]))
            for number, secret in stations.items()}
    figures = {"forms": [], "batches": []}
    for _ in range(settings.rounds):
        figures["forms"].append(measure(stations, passwords, throughput.uploads_per_second,
                                        settings.uploads, (1, throughput.WARM_UP)))
        figures["batches"].append(measure(stations, keys, batches_per_second,
                                          settings.batches, (READINGS, WARM_UP)))
    rate = {name: statistics.median(value[0] for value in values)
            for name, values in figures.items()}
    cpu = {name: statistics.median(value[1] for value in values)
           for name, values in figures.items()}
    print(f"{CLIENTS} keep-alive clients on the reference server, median of {settings.rounds}"
          " rounds:")
    print(f"  form uploads        {rate['forms']:9,.0f} readings/s  {cpu['forms']:6.2f} ms CPU"
          " per reading")
    print(f"  batches of {READINGS}      {rate['batches']:9,.0f} readings/s  "
          f"{cpu['batches']:6.2f} ms CPU per reading ({rate['batches'] / READINGS:,.0f}"
          " batches/s)")
    ratio = rate["batches"] / rate["forms"]
    print(f"  ratio {ratio:.1f} (goal: at least 10) {'met' if ratio >= 10 else 'NOT met'}")


if __name__ == "__main__":
    main()
