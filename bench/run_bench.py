"""Times the converter against the plain baseline on one generated logger file, checks that
both write the same table, and measures the converter's peak memory on a 100 MB file.

Usage: run_bench.py CONVERTER BASELINE PEAK_MEMORY
"""

import os
import random
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile

RECORD_SIZE = 22
RECORDS = 400_000
REPETITIONS = 7
BIG_FILE_BYTES = 100_000_000
LOGGER_NAME = "LOG00001.BN"
YEAR = "2006"
TIMEOUT = 300  # seconds for one run


def bcd(value):
    return (value // 10) << 4 | value % 10


def logger_records(count, seed=2006):
    """Records a minute apart whose months climb and wrap; no divisor word is zero."""
    rng = random.Random(seed)
    records = []
    for i in range(count):
        minute, hour, day = i % 60, i // 60 % 24, i // 1440 % 28 + 1
        month = i // 40320 % 12 + 1
        stamp = bytes([bcd(rng.randrange(100)), bcd(rng.randrange(60)), bcd(minute), bcd(hour),
                       bcd(day), bcd(month)])
        words = [rng.randrange(65536) for _ in range(8)]
        words[1] = rng.randrange(1, 65536)
        words[5] = rng.randrange(1, 65536) if i % 4 else rng.randrange(1, 100)
        records.append(stamp + struct.pack("<8H", *words))
    return b"".join(records)


def run(command, folder, stdin=b""):
    """Runs one process to its end; returns its processor seconds, user and system."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, cwd=folder, input=stdin, stdout=subprocess.DEVNULL, check=True,
                   timeout=TIMEOUT)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime


def best_time(command, folder, table, stdin=b""):
    """The shortest of several runs, each writing its table afresh."""
    times = []
    for _ in range(REPETITIONS):
        if os.path.exists(table):
            os.remove(table)
        times.append(run(command, folder, stdin))
    return min(times)


def peak_memory_kib(measure, command, folder, stdin):
    result = subprocess.run([measure] + command, cwd=folder, input=stdin,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True,
                            timeout=TIMEOUT)
    return int(re.search(rb"peak resident memory: (\d+) KiB", result.stderr).group(1))


def main(converter, baseline, measure):
    work = tempfile.mkdtemp(prefix="bench-converter-")
    try:
        logger_file = os.path.join(work, LOGGER_NAME)
        data = logger_records(RECORDS)
        with open(logger_file, "wb") as f:
            f.write(data)
        baseline_table = os.path.join(work, "baseline.txt")
        converter_table = logger_file + ".txt"
        baseline_seconds = best_time([baseline, logger_file, baseline_table, YEAR], work,
                                     baseline_table)
        converter_seconds = best_time([converter], work, converter_table, YEAR.encode() + b"\n")
        with open(baseline_table, "rb") as a, open(converter_table, "rb") as b:
            if a.read() != b.read():
                sys.exit("the converter's table differs from the baseline's")
        print("%d records, processor time, best of %d runs; tables identical"
              % (RECORDS, REPETITIONS))
        print("  baseline (fread + fprintf): %12.0f records/s" % (RECORDS / baseline_seconds))
        print("  converter:                  %12.0f records/s" % (RECORDS / converter_seconds))
        print("  ratio:                      %12.1f" % (baseline_seconds / converter_seconds))

        big_records = BIG_FILE_BYTES // RECORD_SIZE
        with open(logger_file, "wb") as f:
            for _ in range(big_records // RECORDS):
                f.write(data)
            f.write(data[:big_records % RECORDS * RECORD_SIZE])
        peak_kib = peak_memory_kib(measure, [converter], work, YEAR.encode() + b"\n")
        print("%d-byte file (%d records): converter's peak resident memory %.1f MiB"
              " (limit 16 MiB)" % (os.path.getsize(logger_file), big_records, peak_kib / 1024))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
