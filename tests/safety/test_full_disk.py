"""A table is either complete or reported as failed, and a failed one leaves the previous table
as it was: the converter on a full disk.

The disk fills up through a file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored so that the
write fails instead of killing the process) and, when the test may mount, a small tmpfs.
Environment: CONVERTER, the converter program.
"""

import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "converter"))
from logger_fixtures import (RUN_TIMEOUT, converted_names, expected_tables, random_records,
                             run_converter, write_files)

CONVERTER = os.path.abspath(os.environ["CONVERTER"])
SMALL = "SMALL001.DT"  # its table fits in any limit used here
BIG = "BIG00001.DT"
PREVIOUS = {BIG + ".txt": b"the previous table\r\n"}


def size_limit(limit):
    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return limit_file_size


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="full-disk-")
        self.addCleanup(shutil.rmtree, self.folder)

    def assert_big_table_failed(self, result, folder, reason):
        """Exit 1, one message for the big file, its previous table untouched and no other
        trace of the new one; the small table whole, with the year the big one started with."""
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.decode(),
                         f"{BIG}: cannot convert: {BIG}.txt: {reason}\n")
        self.assertEqual(converted_names(result.stdout), [BIG, SMALL])
        self.assertEqual(sorted(os.listdir(folder)), [BIG, BIG + ".txt", SMALL, SMALL + ".txt"])
        with open(os.path.join(folder, BIG + ".txt"), "rb") as f:
            self.assertEqual(f.read(), PREVIOUS[BIG + ".txt"])
        with open(os.path.join(folder, SMALL + ".txt"), "rb") as f:
            self.assertEqual(f.read(), expected_tables(folder, [SMALL], "2006")[SMALL + ".txt"])

    def test_file_size_limit_in_any_write_fails_the_table(self):
        # Over 1 MiB of table, so that it takes more than one write of the converter's buffer.
        files = {SMALL: random_records(1, seed=3), BIG: random_records(20000, seed=4), **PREVIOUS}
        write_files(self.folder, files)
        size = len(expected_tables(self.folder, [BIG], "2006")[BIG + ".txt"])
        self.assertGreater(size, 1 << 20)
        # In the first write, in a later one, and in the last bytes, flushed only on closing.
        for limit in (4096, (1 << 20) + 12345, size - 1):
            with self.subTest(limit=limit):
                result = run_converter([CONVERTER], self.folder, preexec_fn=size_limit(limit))
                self.assert_big_table_failed(result, self.folder, "File too large")

    def test_the_same_files_convert_without_the_limit(self):
        write_files(self.folder, {SMALL: random_records(1, seed=3),
                                  BIG: random_records(20000, seed=4)})
        result = run_converter([CONVERTER], self.folder, preexec_fn=size_limit(64 << 20))
        self.assertEqual(result.returncode, 0, result.stderr)
        for name, table in expected_tables(self.folder, [BIG, SMALL], "2006").items():
            with open(os.path.join(self.folder, name), "rb") as f:
                self.assertEqual(f.read(), table, name)

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("unshare"),
                         "mounting a tmpfs needs root and unshare")
    def test_full_tmpfs_fails_the_table(self):
        # 64 KiB hold both logger files, the previous and the small table but not the big
        # table. The mount lives in a mount namespace of its own, so it goes away with the
        # process.
        namespace = ["unshare", "--mount", "--propagation", "private"]
        probe = subprocess.run(namespace + ["true"], capture_output=True, timeout=RUN_TIMEOUT)
        if probe.returncode != 0:  # in a container whose root is no mount point, say
            self.skipTest("cannot make a private mount namespace here: "
                          + probe.stderr.decode(errors="replace"))
        source = os.path.join(self.folder, "source")
        disk = os.path.join(self.folder, "disk")
        after = os.path.join(self.folder, "after")
        for folder in (source, disk, after):
            os.mkdir(folder)
        write_files(source, {SMALL: random_records(1, seed=3), BIG: random_records(1000, seed=5),
                             **PREVIOUS})
        script = ('mount -t tmpfs -o size=64k station-full "$1" || exit 99\n'
                  'cp "$2"/* "$1"/ && cd "$1" || exit 98\n'
                  '"$4"; status=$?\n'
                  'cp ./* "$3"/; exit $status\n')
        result = subprocess.run(
            namespace + ["sh", "-c", script, "sh", disk, source, after, CONVERTER],
            input=b"2006\n", capture_output=True, timeout=RUN_TIMEOUT)
        if result.returncode == 99:
            self.skipTest("cannot mount a tmpfs here: " + result.stderr.decode(errors="replace"))
        self.assertIn(BIG, os.listdir(after))  # the copy back worked
        self.assert_big_table_failed(result, after, "No space left on device")


if __name__ == "__main__":
    unittest.main()
