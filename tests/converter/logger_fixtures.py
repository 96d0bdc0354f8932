"""Logger files for the converter's tests, a model of the tables it writes, and a runner.

The model is written from the record format and the table format alone, so that the tests
compare the converter against a second implementation byte for byte.
"""

import math
import os
import random
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "windows"))
from wine import native_text  # noqa: E402

RECORD_SIZE = 22
HEADER = b"Datum\tIdo\tAtlag\tSzoras\tMin\tMax\tSebesseg(m/s)\r\n"
SPEED_FACTOR = struct.unpack("<f", struct.pack("<I", 0x3F4978D5))[0]
RUN_TIMEOUT = 60  # seconds; generous for a first start under wine


def bcd(value):
    return (value // 10) << 4 | value % 10


def record(month, day=1, hour=0, minute=0, second=0, hundredths=0, words=(0,) * 8, clock_year=0):
    """One 22-byte logger record; fields 0 to 99 (month, day, hour below 40)."""
    stamp = bytes([bcd(hundredths), bcd(second), bcd(minute), bcd(hour),
                   clock_year << 6 | bcd(day), bcd(month)])
    return stamp + struct.pack("<8H", *words)


def bcd_field(byte, tens_mask):
    """A packed BCD field whose tens digit is the high nibble under tens_mask."""
    return (byte >> 4 & tens_mask) * 10 + (byte & 0x0F)


def random_records(count, seed, zero_chance=0.05):
    """Records with random time stamps (including bytes no clock writes) and random words."""
    rng = random.Random(seed)

    def word():
        kind = rng.random()
        if kind < zero_chance:
            return 0
        return rng.randrange(256) if kind < 0.3 else rng.randrange(65536)

    return b"".join(bytes(rng.randrange(256) for _ in range(6))
                    + struct.pack("<8H", *(word() for _ in range(8)))
                    for _ in range(count))


def divide(numerator, divisor):
    """IEEE division of non-negative values."""
    if divisor == 0:
        return math.nan if numerator == 0 or math.isnan(numerator) else math.inf
    return numerator / divisor


def fixed(value):
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf"
    return "%f" % value


def advance(year):
    return str(int(year) + 1).zfill(len(year))


def table(data, year):
    """The table of one logger file's bytes, and the year text after it."""
    lines = [HEADER]
    previous_month = 1
    for offset in range(0, len(data) - RECORD_SIZE + 1, RECORD_SIZE):
        stamp = data[offset:offset + 6]
        w = struct.unpack("<8H", data[offset + 6:offset + RECORD_SIZE])
        second, minute = bcd_field(stamp[1], 0xF), bcd_field(stamp[2], 0xF)
        hour, day, month = bcd_field(stamp[3], 3), bcd_field(stamp[4], 3), bcd_field(stamp[5], 1)
        if 1 <= month <= 12:  # any other month is no date and leaves the year alone
            if month < previous_month:
                year = advance(year)
            previous_month = month
        values = [divide(w[3], w[5]), divide(divide(w[4], w[1]), w[5]), divide(w[6], w[5]),
                  divide(w[7], w[5]), divide(w[3] * SPEED_FACTOR, w[5])]
        line = "%s-%d-%d\t%d:%d:%d\t" % (year, month, day, hour, minute, second)
        lines.append((line + "\t".join(fixed(v) for v in values) + "\r\n").encode())
    return b"".join(lines), year


def name_order(names):
    """Names sorted as the converter takes them: ASCII letters folded to upper case, the other
    bytes unsigned, and names equal so by their bytes."""
    def key(name):
        raw = os.fsencode(name)
        return bytes(b - 32 if 97 <= b <= 122 else b for b in raw), raw
    return sorted(names, key=key)


def expected_tables(folder, names, year):
    """The tables, by output name, of the logger files converted in the given order."""
    tables = {}
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            tables[name + ".txt"], year = table(f.read(), year)
    return tables


def write_files(folder, files):
    """Writes {name: bytes} into folder."""
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def folder_contents(folder):
    """Every file of the folder by name, with its bytes."""
    contents = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as file:
            contents[name] = file.read()
    return contents


def sample_files():
    """A set of logger files that touches every column form, for comparing two builds."""
    return {
        "LOG00001.DT": random_records(3000, seed=1),
        "LOG00002.DT": b"".join(record(m, 28, 23, 59, 59, words=(1, 2, 3, 4, 5, 6, 7, 8))
                                 for m in (11, 12, 1, 2, 0, 12)),
        "LOG00003.DT": record(3, 5, 9, 15, 30, words=(0, 2, 0, 120, 50, 10, 8, 15))
                        + record(3, 5, 9, 16, 0, words=(0, 1, 0, 65535, 65535, 1, 0, 65535))
                        + record(3, 5, 9, 17, 0, words=(0, 0, 0, 1, 0, 128, 3, 0)) + b"\x01" * 21,
        "AB.DEFGH.IJ": random_records(5, seed=2, zero_chance=0.5),
        "EMPTY000.BN": b"",
        "SKIPPED.NAME": record(1),
        "SKIPPE.DNAME": record(1),
    }


def is_wine(command):
    return os.path.basename(command[0]).startswith("wine")


def run_converter(command, folder, stdin=b"2006\n", **options):
    """Runs the converter in folder with the given standard input (bytes, or a file). The
    console output of a Windows build, whose text mode wrote every line feed as CR LF, is given
    as a native build prints it."""
    feed = {"input": stdin} if isinstance(stdin, bytes) else {"stdin": stdin}
    result = subprocess.run(command, cwd=folder, capture_output=True, timeout=RUN_TIMEOUT,
                            **feed, **options)
    if is_wine(command):
        result.stdout, result.stderr = native_text(result.stdout), native_text(result.stderr)
    return result


def converted_names(stdout):
    """The input names of the progress lines, in the order of the run."""
    return [m.group(1).decode() for m in re.finditer(rb"(\S+) --> \S+", stdout)]
