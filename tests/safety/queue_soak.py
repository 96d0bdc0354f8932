"""Soak of the outbox's hand-over: runs one after another in one station folder (outbox = yes)
while a writer keeps appending to tosend.txt, each line in two calls with a gap of 0 to 5 ms, so
that the take-overs meet it at every moment; and a second run started at a random moment of each
run, which must touch nothing. At the end every line written is stored by the reference server,
none is made up. Prints the seed and the counts: written, stored, lost, stored twice.

    queue_soak.py UPLOADER [--runs 20] [--seed S]

Runs on loopback only, in a temporary folder, and stops everything it started.
"""

import argparse
import collections
import os
import random
from random import Random
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / "support"), str(TESTS / "integration")]
import station  # noqa: E402
from uploader_scenarios import PASSWORD, PIN  # noqa: E402

RUN_SECONDS = 300  # a bound far above any run


class Writer:
    """Appends numbered lines to tosend.txt in bursts, opening the file for each line and writing
    it in two calls with a gap of 0 to 5 ms; its data value is the line's number."""

    def __init__(self, folder, rng):
        self.path = Path(folder) / "tosend.txt"
        self.rng = rng
        self.written = 0

    def burst(self, count):
        for _ in range(count):
            number = self.written + 1
            text = f"{number % 24} {number // 24 + 1} {number}\n".encode()
            cut = self.rng.randrange(1, len(text))
            with open(self.path, "ab", buffering=0) as file:
                file.write(text[:cut])
                time.sleep(self.rng.uniform(0, 0.005))
                file.write(text[cut:])
            self.written = number
            time.sleep(self.rng.uniform(0, 0.02))


def run(uploader, folder):
    process = subprocess.Popen([uploader], cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    return process


def finish(process):
    try:
        return process.wait(timeout=RUN_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def soak(uploader, runs, seed):
    rng = random.Random(seed)
    codes = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="queue-soak-") as folder:
        peers = Path(folder) / "peers"
        peers.mkdir()
        server = station.start_server(peers, {1: PASSWORD}, lifetime=RUN_SECONDS * (runs + 5))
        sim = None
        writer = None
        try:
            sim = station.start_sim(peers, ["--pin", PIN, "--latency", "0.05",
                                            "--port-map", f"80={server.port}"],
                                    lifetime=RUN_SECONDS * (runs + 5))
            station.write_ini(Path(folder) / "uploader.ini", {
                "server_address": "127.0.0.1", "server_host": "localhost", "password": PASSWORD,
                "pin": PIN, "port": sim.link, "read_mode": "fast", "pause_on_error": "no",
                "outbox": "yes"})
            writer = Writer(folder, Random(rng.random()))
            started = time.monotonic()
            for _ in range(runs):
                # The burst spans the take-over, a few milliseconds after the run's start.
                burst = threading.Thread(target=writer.burst, args=(rng.randint(3, 12),))
                burst.start()
                time.sleep(rng.uniform(0, 0.05))
                first = run(uploader, folder)
                time.sleep(rng.uniform(0, 3))
                second = run(uploader, folder)
                burst.join()
                codes["second " + str(finish(second))] += 1
                codes["first " + str(finish(first))] += 1
            for _ in range(3):  # what the writer wrote during the last runs
                codes["drain " + str(finish(run(uploader, folder)))] += 1
                if not any((Path(folder) / name).exists()
                           for name in ("tosend.txt", "outbox.txt", "outbox.taken")):
                    break
            seconds = time.monotonic() - started
        finally:
            for process in (sim, server):
                if process is not None:
                    process.stop()
        rows = station.db_rows(server.db)
        repeats = server.log().count("already stored")
    stored = collections.Counter(data for _, _, _, data in rows)
    written = set(range(1, writer.written + 1))
    lost = sorted(written - set(stored))
    made_up = sorted(set(stored) - written)
    twice = sum(1 for n in stored.values() if n > 1) + repeats
    print(f"queue soak: seed {seed}, {runs} runs in {seconds:.0f} s, exit codes "
          f"{dict(sorted(codes.items()))}")
    print(f"queue soak: written {len(written)}, stored {len(set(stored))}, lost {len(lost)}, "
          f"stored twice {twice} (sent again after a kill or a lost reply, which the server "
          f"answers as already stored), made up {len(made_up)}" +
          (f"; lost {lost[:20]}" if lost else "") + (f"; made up {made_up[:20]}" if made_up else ""))
    ok = not lost and not made_up
    print("queue soak: PASSED" if ok else "queue soak: FAILED")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("uploader")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--seed", type=int, default=random.randrange(1 << 30))
    args = parser.parse_args()
    return 0 if soak(os.path.abspath(args.uploader), args.runs, args.seed) else 1


if __name__ == "__main__":
    sys.exit(main())
