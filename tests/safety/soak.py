"""Soak: one uploader run of many lines through the module simulator, with random transient
network faults between the module and the server, and a count of where every line ended up.

    soak.py UPLOADER [--lines 100] [--fault-rate 0.1] [--seed 1] [--deadline 5400]
                     [--keep DIR]

A relay between the simulator and the reference server spoils each request with the given
chance, in one of three ways taken in turn: the request is lost (the connection drops before it reaches the
server), the reply is lost (the server stores the line, then the connection drops), or the
reply comes 4 s late (after the read window that judges it). Each line must end up stored
exactly once in the server's database, or be given up by the uploader after its nine offers.
Prints the counts; exits 0 when that holds for every line, else 1. Runs on loopback only, in
a temporary folder, and stops everything it started.
"""

import argparse
import collections
import os
import random
import re
import select
import shutil
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / "support"), str(TESTS / "integration")]
import station  # noqa: E402
from uploader_scenarios import PASSWORD, PIN, run_program  # noqa: E402

FAULTS = ("request lost", "reply lost", "reply late")
LATE = 4.0  # seconds a late reply is held back: longer than the read window that judges it


class FaultyRelay:
    """Relays each connection of the module to the server; spoils some of the requests."""

    def __init__(self, server_port, rate, seed):
        self.server_port, self.rate = server_port, rate
        self.rng = random.Random(seed)
        self.requests = 0
        self.faults = collections.Counter()
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def stop(self):
        self.stopping.set()
        for thread in list(self.threads):
            thread.join(timeout=10)
        self.listener.close()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                module, _ = self.listener.accept()
            except socket.timeout:
                continue
            thread = threading.Thread(target=self._relay, args=(module,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _spoil(self):
        """The fault for the next request, or None."""
        with self.lock:
            self.requests += 1
            if self.rng.random() >= self.rate:
                return None
            fault = FAULTS[sum(self.faults.values()) % len(FAULTS)]
            self.faults[fault] += 1
            return fault

    def _relay(self, module):
        server = socket.create_connection(("127.0.0.1", self.server_port), timeout=5)
        fault = None
        held = collections.deque()  # (due, bytes) of a late reply
        try:
            while not self.stopping.is_set():
                wait = max(0.0, held[0][0] - time.monotonic()) if held else 0.2
                readable, _, _ = select.select([module, server], [], [], min(wait, 0.2))
                while held and held[0][0] <= time.monotonic():
                    module.sendall(held.popleft()[1])
                if module in readable:
                    data = module.recv(65536)
                    if not data:
                        return
                    if b"POST " in data:
                        fault = self._spoil()
                        if fault == "request lost":
                            return
                    server.sendall(data)
                if server in readable:
                    data = server.recv(65536)
                    if not data or fault == "reply lost":
                        return
                    if fault == "reply late":
                        held.append((time.monotonic() + LATE, data))
                    else:
                        module.sendall(data)
        except OSError:
            pass  # the module or the server went away; the connection ends here
        finally:
            module.close()
            server.close()


def lines_of(count, seed):
    """Distinct upload lines (hour, block id, data value)."""
    rng = random.Random(seed)
    return [(n % 24, n // 24 + 1, rng.randrange(-99999, 100000)) for n in range(count)]


LINE_START = b"\nMAKE_MESSAGE: Content-lengh: "
FIELDS = re.compile(rb"&hour=(-?\d+)&block_id=(-?\d+)&data=(-?\d+)\r\n")


def fates(console):
    """Per line as the uploader showed it: (hour, block, data) -> (delivered, offers, sends).
    After its k-th failed offer the uploader shows "k. proba"; a line is given up after the
    ninth."""
    result = {}
    for segment in console.split(LINE_START)[1:]:
        line = tuple(int(v) for v in FIELDS.search(segment).groups())
        delivered = b"A szerver valaszolt!" in segment
        failures = max(int(k) for k in re.findall(rb"\n(\d+)\. proba\n", segment))
        result[line] = (delivered, failures + delivered, segment.count(b"\nProbalkozas: "))
    return result


def soak(uploader, count, rate, seed, deadline, keep):
    lines = lines_of(count, seed)
    with tempfile.TemporaryDirectory(prefix="soak-") as folder:
        folder = Path(folder)
        peers = folder / "peers"
        peers.mkdir()
        server = station.start_server(peers, {1: PASSWORD}, lifetime=deadline + 60)
        relay = FaultyRelay(server.port, rate, seed)
        sim = None
        try:
            sim = station.start_sim(peers, ["--pin", PIN, "--port-map", f"80={relay.port}"],
                                    lifetime=deadline + 60)
            station.write_ini(folder / "uploader.ini", {
                "server_address": "127.0.0.1", "server_host": "localhost",
                "password": PASSWORD, "pin": PIN, "port": sim.link})
            station.write_tosend(folder / "tosend.txt", [f"{h} {b} {d}" for h, b, d in lines])
            program = run_program([uploader], folder, deadline)
        finally:
            for process in (sim, server):
                if process is not None:
                    process.stop()
            relay.stop()
        rows = station.db_rows(server.db)
        server_log = server.log()
        if keep:
            shutil.copytree(folder, keep, dirs_exist_ok=True)

    stored = collections.Counter((h, b, d) for _, h, b, d in rows)
    shown = fates(program.console)
    given_up = [line for line in lines if line in shown and not shown[line][0]]
    nine_offers = [line for line in given_up if shown[line][1] == 9]
    lost = [line for line in lines if stored[line] == 0 and line not in nine_offers]
    duplicates = [line for line, n in stored.items() if n > 1]
    strangers = [line for line in stored if line not in set(lines)]

    print(f"soak: {count} lines, fault rate {rate:.0%}, seed {seed}, "
          f"{program.seconds:.0f} s, uploader exit {program.returncode}")
    print(f"soak: {relay.requests} requests reached the relay, "
          f"{sum(relay.faults.values())} spoiled: " +
          ", ".join(f"{relay.faults[f]} {f}" for f in FAULTS))
    print(f"soak: {sum(1 for l in lines if stored[l] == 1)} stored exactly once, "
          f"{len(given_up)} given up ({len(nine_offers)} after nine offers, "
          f"{sum(1 for l in given_up if stored[l])} of them stored all the same), "
          f"{len(lost)} lost, {len(duplicates)} stored twice or more, "
          f"{len(strangers)} rows of no line")
    print(f"soak: {sum(s for _, _, s in shown.values())} send attempts, "
          f"{sum(o for _, o, _ in shown.values())} offers; the server stored "
          f"{server_log.count(' stored') - server_log.count('already stored')} and answered "
          f"{server_log.count('already stored')} repeats with 'already stored'")
    ok = (program.returncode == (7 if given_up else 0) and not lost and not duplicates and not strangers and
          len(shown) == count and len(given_up) == len(nine_offers))
    print("soak: PASSED" if ok else "soak: FAILED")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("uploader")
    parser.add_argument("--lines", type=int, default=100)
    parser.add_argument("--fault-rate", type=float, default=0.1)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--deadline", type=float, default=5400,
                        help="seconds after which the uploader is killed (a failure)")
    parser.add_argument("--keep", metavar="DIR",
                        help="copy the run's folder here: console, logs, transcript, database")
    args = parser.parse_args()
    ok = soak(os.path.abspath(args.uploader), args.lines, args.fault_rate, args.seed,
              args.deadline, args.keep)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
