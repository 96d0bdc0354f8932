"""Writes the example logger files of examples/logger/ (run it from anywhere).

LOG00001.DT  a day in March, one record every 30 minutes
LOG00002.DT  New Year's Eve into January: the month falls from 12 to 1
LOG00003.DT  three records, one with zero divisors, and a trailing partial record
"""

import os
import struct

FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "logger")


def bcd(value):
    return (value // 10) << 4 | value % 10


def record(month, day, hour, minute, words):
    stamp = bytes([0, 0, bcd(minute), bcd(hour), bcd(day), bcd(month)])
    return stamp + struct.pack("<8H", *words)


class Wind:
    """Plausible measurement words from a fixed linear congruential sequence."""

    def __init__(self, seed):
        self.state = seed

    def next(self, below):
        self.state = (self.state * 1103515245 + 12345) % 2**31
        return self.state % below

    def words(self):
        """Words 1, 3 to 7 for 60 samples; values in tenths of the measured unit."""
        samples = 60
        average = 50 + self.next(70)
        spread, low, high = 5 + self.next(15), average - self.next(40), average + self.next(60)
        return (0, 10, 0, average * samples // 10, spread * samples, samples,
                low * samples // 10, high * samples // 10)


def main():
    wind = Wind(2006)
    files = {
        "LOG00001.DT": [record(3, 15, i // 2, 30 * (i % 2), wind.words()) for i in range(48)],
        "LOG00002.DT": [record(12 if i < 2 else 1, 31 if i < 2 else 1, (22 + i) % 24, 0,
                               wind.words()) for i in range(12)],
        "LOG00003.DT": [record(4, 2, 8, 0, wind.words()), record(4, 2, 9, 0, (0, 0, 0, 500, 0, 0, 0, 300)),
                        record(4, 2, 10, 0, wind.words()), b"\x00\x00\x00\x11"],
    }
    os.makedirs(FOLDER, exist_ok=True)
    for name, parts in files.items():
        with open(os.path.join(FOLDER, name), "wb") as f:
            f.write(b"".join(parts))


if __name__ == "__main__":
    main()
