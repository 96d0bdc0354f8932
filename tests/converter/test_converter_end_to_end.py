"""The converter program run in a temporary folder.

Usage: test_converter_end_to_end.py COMMAND...   (e.g. build/converter/converter)
"""

import os
import shutil
import sys
import tempfile
import unittest

from logger_fixtures import (HEADER, converted_names, expected_tables, record, run_converter,
                             sample_files, write_files)

COMMAND = []
WORDS = (0, 2, 0, 120, 50, 10, 8, 15)


class ConverterRun(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="converter-")
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def tables(self):
        return sorted(n for n in os.listdir(self.folder) if n.endswith(".txt"))

    def run_in_folder(self, files, stdin=b"2006\n", expected_exit=0):
        write_files(self.folder, files)
        result = run_converter(COMMAND, self.folder, stdin)
        self.assertEqual(result.returncode, expected_exit, result.stderr)
        return result

    def assert_tables_as_modelled(self, result, year="2006"):
        """Every converted file has exactly the modelled table, in the order of the run."""
        names = converted_names(result.stdout)
        expected = expected_tables(self.folder, names, year)
        self.assertEqual(self.tables(), sorted(expected))
        for name, data in expected.items():
            self.assertEqual(self.read(name), data, name)
        return names

    def datum_column(self, name):
        return [line.split(b"\t")[0].decode() for line in self.read(name).splitlines()[1:]]

    def test_converts_names_of_11_characters_with_a_dot_at_index_8(self):
        files = {name: record(3, words=WORDS) for name in
                 ("ABCDEFGH.IJ", "AB.DEFGH.IJ", "ABCDEFG.HIJ", "ABCDEFGH.IJK", "ABCDEFGH.I",
                  "ABCDEFGH_IJ")}
        files["ABCDEFGH.IJ.txt"] = b"an older, longer table " * 20
        result = self.run_in_folder(files)
        self.assertTrue(result.stdout.startswith(b"Year: "), result.stdout)
        self.assertEqual(sorted(converted_names(result.stdout)), ["AB.DEFGH.IJ", "ABCDEFGH.IJ"])
        self.assertEqual(result.stderr, b"")
        self.assert_tables_as_modelled(result)

    def test_ignores_a_short_trailing_record(self):
        two = record(3, 5, 9, 15, 30, words=WORDS) + record(4, words=WORDS)
        result = self.run_in_folder({"LOG00044.DT": two, "LOG00050.DT": two + b"\xff" * 6,
                                     "LOG00000.DT": b""})
        self.assertEqual(self.read("LOG00000.DT.txt"), HEADER)
        self.assertEqual(len(self.read("LOG00044.DT.txt").splitlines()), 3)
        self.assertEqual(self.read("LOG00050.DT.txt"), self.read("LOG00044.DT.txt"))
        self.assert_tables_as_modelled(result)

    def test_year_advances_at_a_fall_in_month_and_carries_to_later_files(self):
        # Each of the first two advances once; the third starts with month 1, which is no fall
        # even right after a file that ends with month 12.
        advancing = {"WRAPPING.DT": (11, 12, 1, 2), "MONTHNUL.DT": (0, 12)}
        files = {**advancing, "STEADY00.DT": (1, 6)}
        result = self.run_in_folder({n: b"".join(record(m) for m in months)
                                     for n, months in files.items()})
        names = self.assert_tables_as_modelled(result)

        def start(name):
            return 2006 + sum(n in advancing for n in names[:names.index(name)])

        self.assertEqual(self.datum_column("WRAPPING.DT.txt"),
                         ["%d-%d-1" % (start("WRAPPING.DT") + (m < 11), m) for m in (11, 12, 1, 2)])
        self.assertEqual(self.datum_column("MONTHNUL.DT.txt"),
                         ["%d-%d-1" % (start("MONTHNUL.DT") + 1, m) for m in (0, 12)])
        self.assertEqual(self.datum_column("STEADY00.DT.txt"),
                         ["%d-%d-1" % (start("STEADY00.DT"), m) for m in (1, 6)])

    def test_year_text_advances_as_a_decimal_number(self):
        for year, advanced in (("2009", "2010"), ("2099", "2100"), ("9" * 27, "1" + "0" * 27)):
            with self.subTest(year=year):
                result = self.run_in_folder({"LOG00001.DT": record(12) + record(1)},
                                            stdin=year.encode() + b"\n")
                self.assertEqual(self.datum_column("LOG00001.DT.txt"),
                                 [year + "-12-1", advanced + "-1-1"])
                self.assert_tables_as_modelled(result, year)

    def test_reports_a_folder_with_a_logger_name_and_goes_on(self):
        os.mkdir(self.path("FOLDER00.AB"))
        result = self.run_in_folder({"LOG00001.DT": record(3, words=WORDS)}, expected_exit=1)
        self.assertRegex(result.stderr, rb"^FOLDER00\.AB: cannot convert: .+\n$")
        self.assertEqual(converted_names(result.stdout), ["LOG00001.DT"])
        self.assert_tables_as_modelled(result)

    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_reports_a_failed_write_and_removes_the_table(self):
        if os.path.basename(COMMAND[0]).startswith("wine"):
            self.skipTest("wine reports writes to /dev/full as done")
        os.symlink("/dev/full", self.path("LOG00001.DT.txt"))
        result = self.run_in_folder({"LOG00001.DT": record(3, words=WORDS),
                                     "LOG00002.DT": record(3, words=WORDS)}, expected_exit=1)
        self.assertRegex(result.stderr, rb"^LOG00001\.DT: cannot convert: LOG00001\.DT\.txt: .+\n$")
        self.assertFalse(os.path.lexists(self.path("LOG00001.DT.txt")))
        self.assertEqual(self.read("LOG00002.DT.txt"), expected_tables(
            self.folder, ["LOG00002.DT"], "2006")["LOG00002.DT.txt"])

    def test_rejects_a_year_that_is_not_1_to_27_digits(self):
        for stdin in (b"", b" \t\r\n", b"20O6\n", b"-2006\n", b"+2006\n", b"2006x\n", b"0x7d6\n",
                      b"1" * 28 + b"\n", "\uff12\uff10\uff10\uff16\n".encode()):
            with self.subTest(stdin=stdin):
                result = self.run_in_folder({"LOG00001.DT": record(3)}, stdin, expected_exit=2)
                self.assertNotEqual(result.stderr, b"")
                self.assertEqual(self.tables(), [])

    def test_reads_one_word_as_the_year(self):
        for stdin, year in ((b"\t 2006  2007\n", "2006"), (b"2006", "2006"), (b"0\n", "0"),
                            (b"1" * 27, "1" * 27)):
            with self.subTest(stdin=stdin):
                result = self.run_in_folder({"LOG00001.DT": record(3)}, stdin)
                self.assert_tables_as_modelled(result, year)

    def test_sample_folder_as_modelled(self):
        result = self.run_in_folder(sample_files())
        self.assertEqual(len(converted_names(result.stdout)), 5)
        self.assert_tables_as_modelled(result)


if __name__ == "__main__":
    # The converter runs in temporary folders, so paths given relative to here are made absolute.
    COMMAND = [os.path.abspath(a) if os.path.isfile(a) else a for a in sys.argv[1:]]
    if not COMMAND:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
