"""gprs.log holds whole entries only, however often the process is killed while it logs.

Environment: LOG_WRITER, the program that logs entries through the uploader's error function.
"""

import os
import random
import resource
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

LOG_WRITER = os.path.abspath(os.environ["LOG_WRITER"])
ENTRY = re.compile(rb"Error: \r\nSetting PDP context:(x*) #(\d+)\r\n")
ROUNDS = 25


def entry_numbers(log):
    """The numbers of the entries in the log; fails on anything that is not a whole entry,
    except that the last entry of a run may be a cut piece of that run's next entry."""
    numbers, pos = [], 0
    while pos < len(log):
        match = ENTRY.match(log, pos)
        if match is None:
            pos = skip_piece_cut_by_kill(log, pos, numbers)
            continue
        number = int(match.group(2))
        if len(match.group(1)) != number % 300:
            raise AssertionError(f"entry {number} cut inside: {match.group(0)[:80]!r}")
        numbers.append(number)
        pos = match.end()
    return numbers


def skip_piece_cut_by_kill(log, pos, numbers):
    """The end of a piece of an entry that the kill cut: the kernel may end a killed process's
    write at a page boundary, which no program can prevent. Such a piece is a beginning of the
    entry after the last one (or of a run's first entry), followed by nothing or by the next
    run's first entry."""
    following = log.find(FIRST_ENTRY, pos)
    end = len(log) if following < 0 else following
    piece = log[pos:end]
    last = numbers[-1] if numbers else None
    after_last = FIRST_ENTRY if last is None else entry_text(last + 1)
    if not any(len(piece) < len(entry) and entry.startswith(piece)
               for entry in (after_last, FIRST_ENTRY)):
        raise AssertionError(f"not a whole entry at byte {pos}: {log[pos:pos + 80]!r}")
    numbers.append(None)
    return end


def entry_text(number):
    return b"Error: \r\nSetting PDP context:" + b"x" * (number % 300) + b" #%d\r\n" % number


FIRST_ENTRY = entry_text(0)


class KilledWhileLogging(unittest.TestCase):
    def test_every_entry_is_whole_after_each_kill(self):
        folder = tempfile.mkdtemp(prefix="killed-log-")
        self.addCleanup(shutil.rmtree, folder)
        log_path = os.path.join(folder, "gprs.log")
        rng = random.Random(7)
        runs = []
        for _ in range(ROUNDS):
            # Bounded by its count too, should a kill go astray.
            writer = subprocess.Popen([LOG_WRITER, "10000000"], cwd=folder,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                time.sleep(rng.uniform(0.02, 0.3))
            finally:
                writer.kill()
                _, stderr = writer.communicate(timeout=30)
            self.assertEqual(writer.returncode, -9, stderr)
            with open(log_path, "rb") as f:
                numbers = entry_numbers(f.read())
            # Each run restarts at 0 and counts up by one, and no entry is lost from the middle.
            runs = [[]]
            for number in numbers:
                if number == 0 and runs[-1]:
                    runs.append([])
                runs[-1].append(number)
            for run in runs:
                whole = [number for number in run if number is not None]
                self.assertEqual(whole, list(range(len(whole))))
                self.assertNotIn(None, run[:-1], "a cut piece inside a run")
        self.assertGreater(sum(len(run) for run in runs), ROUNDS)


class FullLog(unittest.TestCase):
    def test_an_entry_the_disk_refuses_stops_the_run(self):
        folder = tempfile.mkdtemp(prefix="full-log-")
        self.addCleanup(shutil.rmtree, folder)

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        writer = subprocess.run([LOG_WRITER, "1000"], cwd=folder, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=30, preexec_fn=limit_file_size)
        self.assertEqual(writer.returncode, 255, writer.stderr)
        self.assertTrue(writer.stdout.endswith(b"Nemtudok logolni!\n"
                                               b"Press any key to continue . . . \n"),
                        writer.stdout[-200:])


if __name__ == "__main__":
    unittest.main()
