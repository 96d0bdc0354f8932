#!/usr/bin/env python3
"""How long the reference server keeps an upload waiting behind slow clients and in a burst.

    bench/server/run.py

Prints, each the median of 5 rounds on a fresh server with its default settings:

- the time from connecting to the reply of one upload on an idle server (the baseline), and
  the same after 40 slow clients took the connections (half of them sent one byte of a
  request, half nothing), with the ratio between the two;
- the wall time of 200 uploads sent all at once, each on its own connection, against the
  same 200 sent one after another. Connections that find the listen backlog's 128 places
  full are turned away by the kernel until their client's TCP tries again, a second later;
  so the burst takes about a second longer than its work.

Goal: the upload behind the slow clients answered within 2 s.
"""

import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
import station  # noqa: E402
from http_reply import read_reply  # noqa: E402
from upload_requests import SUCCESS, body, exchange_all, request  # noqa: E402

ROUNDS = 5
SLOW_CLIENTS = 40
BURST = 200
TIMEOUT = 60  # seconds for one upload or one burst


def timed_upload(port):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(request(body(13, 2, 417)))
        if read_reply(sock).raw != SUCCESS:
            raise SystemExit("an upload was not answered 200")
    return time.monotonic() - started


def behind_slow_clients(port, slow_clients):
    slow = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            for _ in range(slow_clients)]
    try:
        for sock in slow[::2]:
            sock.sendall(b"P")
        return timed_upload(port)
    finally:
        for sock in slow:
            sock.close()


def burst(port, at_once):
    requests = [request(body(hour, block, 1000 + block)) for hour in range(20)
                for block in range(BURST // 20)]
    started = time.monotonic()
    if at_once:
        answers = exchange_all(port, requests, TIMEOUT)
    else:
        answers = [exchange_all(port, [one], TIMEOUT)[0] for one in requests]
    if answers != [SUCCESS] * len(requests):
        raise SystemExit("a burst upload was not answered 200")
    return time.monotonic() - started


def median_on_fresh_servers(measure):
    times = []
    for _ in range(ROUNDS):
        with tempfile.TemporaryDirectory() as tmp:
            server = station.start_server(tmp, lifetime=TIMEOUT * 3)
            try:
                times.append(measure(server.port))
            finally:
                server.stop()
    return statistics.median(times)


def main():
    idle = median_on_fresh_servers(lambda port: behind_slow_clients(port, 0))
    slow = median_on_fresh_servers(lambda port: behind_slow_clients(port, SLOW_CLIENTS))
    print(f"one upload, idle server:        {idle * 1000:8.1f} ms")
    print(f"one upload, {SLOW_CLIENTS} slow clients:     {slow * 1000:8.1f} ms"
          f"  ({slow / idle:.0f}x; goal under 2000 ms)")
    one_by_one = median_on_fresh_servers(lambda port: burst(port, at_once=False))
    at_once = median_on_fresh_servers(lambda port: burst(port, at_once=True))
    print(f"{BURST} uploads one after another: {one_by_one * 1000:8.1f} ms")
    print(f"{BURST} uploads at once:           {at_once * 1000:8.1f} ms"
          f"  ({at_once / one_by_one:.1f}x the time one after another)")


if __name__ == "__main__":
    main()
