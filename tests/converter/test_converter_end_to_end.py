"""The converter program run in a temporary folder.

Usage: test_converter_end_to_end.py COMMAND...   (e.g. build/converter/converter)
"""

import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from logger_fixtures import (HEADER, RUN_TIMEOUT, converted_names, expected_tables, is_wine, name_order,
                             record, run_converter, sample_files, table, write_files)

COMMAND = []
WORDS = (0, 2, 0, 120, 50, 10, 8, 15)
NO_LOGGER_FILES = (b"No logger files (names of 11 characters with a dot at index 8)"
                   b" in this folder\n")
NOT_REGULAR = b": cannot convert: not a regular file\n"
VERSION = os.environ["STATION_VERSION"].encode()  # the project's


def link(target):
    return ("link", target)


FIFO = ("fifo",)
FOLDER = ("folder",)


def make_entries(folder, entries):
    """Makes {name: bytes, link(target), FIFO or FOLDER} in folder; names may be bytes."""
    for name, kind in entries.items():
        path = os.path.join(os.fsencode(folder), os.fsencode(name))
        if isinstance(kind, bytes):
            with open(path, "wb") as f:
                f.write(kind)
        elif kind[0] == "link":
            os.symlink(kind[1], path)
        elif kind == FIFO:
            os.mkfifo(path)
        else:
            os.mkdir(path)


def printable(name):
    """A name as the converter prints it: control bytes as \\xHH."""
    return re.sub(rb"[\x00-\x1f\x7f]", lambda m: b"\\x%02X" % m.group()[0], name)


def snapshot(folder):
    """Every entry below folder, by path: a file's bytes, a link's target, or the kind."""
    entries = {}
    for parent, folders, files in os.walk(os.fsencode(folder)):
        for name in folders + files:
            path = os.path.join(parent, name)
            if os.path.islink(path):
                entries[path] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    entries[path] = f.read()
            else:
                entries[path] = "folder" if os.path.isdir(path) else "other"
    return entries


# Folder entries that are no logger file, or that a table must not be written through. Each
# runs beside GOOD0001.DT, with the expected standard error (or a pattern of all of it), the
# exit code, the logger files whose conversion starts, whether the entry exists under wine, and
# the started files whose table cannot be put in place.
Case = collections.namedtuple("Case", "entries stderr exit_code started under_wine unplaced",
                              defaults=((),))
OUTSIDE = "../outside.bin"
ENTRY_CASES = {
    "table name a link to a file outside": Case(
        {"LOG00001.DT": record(3), "LOG00001.DT.txt": link(OUTSIDE)}, b"", 0, ["LOG00001.DT"],
        True),
    "table name a link to another logger file": Case(
        {"LOG00001.DT": record(3), "LOG00002.DT": record(4),
         "LOG00002.DT.txt": link("LOG00001.DT")}, b"", 0, ["LOG00001.DT", "LOG00002.DT"], True),
    "table name a link to its own logger file": Case(
        {"LOG00001.DT": record(3) * 500, "LOG00001.DT.txt": link("LOG00001.DT")}, b"", 0,
        ["LOG00001.DT"], True),
    "table name a link to a full device": Case(
        {"LOG00001.DT": record(3), "LOG00001.DT.txt": link("/dev/full")}, b"", 0,
        ["LOG00001.DT"], False),
    "table name taken by a folder": Case(
        {"LOG00001.DT": record(3), "LOG00001.DT.txt": FOLDER},
        re.compile(rb"LOG00001\.DT: cannot convert: LOG00001\.DT\.txt: [^\n]+\n"), 1,
        ["LOG00001.DT"], True, ["LOG00001.DT"]),
    "a link to a regular file": Case({"LINK0001.DT": link(OUTSIDE)}, b"", 0, ["LINK0001.DT"], True),
    "a link to nothing": Case(
        {"GONE0001.DT": link("LOG00009.DT")},
        b"GONE0001.DT: cannot convert: No such file or directory\n", 1, [], False),
    "a folder": Case({"FOLDER00.AB": FOLDER}, b"FOLDER00.AB" + NOT_REGULAR, 1, [], True),
    "a FIFO": Case({"FIFO0001.DT": FIFO}, b"FIFO0001.DT" + NOT_REGULAR, 1, [], False),
    "a link to an endless device": Case(
        {"ZERO0001.DT": link("/dev/zero")}, b"ZERO0001.DT" + NOT_REGULAR, 1, [], True),
    "control bytes in names": Case(
        {b"LOG\x1b[2J0.DT": record(3), b"FIFO\n\x7f01.DT": FIFO,
         "\u00c1RV\u00cdZ1.DT": record(5)},
        b"FIFO\\x0A\\x7F01.DT" + NOT_REGULAR, 1, [b"LOG\x1b[2J0.DT", "\u00c1RV\u00cdZ1.DT"],
        False),
}


def unexpected(shown):
    return 64, b"", b'converter: unexpected argument "%s"; converter --help shows the usage\n' % shown


# Command lines, with the exit code, standard output (or the parts it holds) and standard error
# of each; none reads standard input or touches a file.
HELP_PARTS = (b"Usage: converter [--help | --version]\n", b"current folder", b"\nExit codes:\n",
              b"\n  0   ", b"\n  1   ", b"\n  2   ", b"\n  64  ", b"docs/OPERATORS.md")
ARGUMENT_CASES = {
    ("--help",): (0, HELP_PARTS, b""),
    ("--version",): (0, b"converter " + VERSION + b"\n", b""),
    ("-h",): unexpected(b"-h"),
    ("/?",): unexpected(b"/?"),
    ("--HELP",): unexpected(b"--HELP"),
    ("LOG00001.DT",): unexpected(b"LOG00001.DT"),
    ("",): unexpected(b""),
    ("\x1b[2J",): unexpected(b"\\x1B[2J"),
    ("--help", "--version"): unexpected(b"--version"),
    ("--version", "2006"): unexpected(b"2006"),
    ("2006", "--help"): unexpected(b"2006"),
    ("\x7f\t",): unexpected(b"\\x7F\\x09"),
}
# Bytes above ASCII reach a Windows program in its code page: they are not asked of one.
NATIVE_ARGUMENT_CASES = {
    (b"\xc3\x81RV\xff",): unexpected(b"\\xC3\\x81RV\\xFF"),
}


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
        self.assertEqual(result.returncode, expected_exit, (result.stdout, result.stderr))
        return result

    def assert_tables_as_modelled(self, result, year="2006"):
        """Every converted file has exactly the modelled table, in name order."""
        names = converted_names(result.stdout)
        self.assertEqual(names, name_order(names))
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
        self.assertEqual(result.stderr, b"LOG00050.DT: 6 trailing bytes ignored\n")
        self.assert_tables_as_modelled(result)

    def test_year_advances_at_a_fall_in_month_and_carries_to_later_files_in_name_order(self):
        # Only a fall between months 1 to 12 advances the year: a month outside them (a zero
        # filled, erased record, say) is written as it stands but compares with nothing. A
        # file's first month 1 is no fall, even after a file that ends with month 12.
        files = {"WRAPPING.DT": (11, 12, 1, 2), "ERASED00.DT": (11, 0, 12, 13, 19, 1),
                 "STEADY00.DT": (1, 6), "ZEROSTRT.DT": (0, 3)}
        result = self.run_in_folder({n: b"".join(record(m) for m in months)
                                     for n, months in files.items()})
        self.assertEqual(converted_names(result.stdout), sorted(files))
        self.assert_tables_as_modelled(result)
        datums = {"ERASED00.DT.txt": ["2006-11-1", "2006-0-1", "2006-12-1", "2006-13-1",
                                      "2006-19-1", "2007-1-1"],
                  "STEADY00.DT.txt": ["2007-1-1", "2007-6-1"],
                  "WRAPPING.DT.txt": ["2007-11-1", "2007-12-1", "2008-1-1", "2008-2-1"],
                  "ZEROSTRT.DT.txt": ["2008-0-1", "2008-3-1"]}
        for name, datum in datums.items():
            self.assertEqual(self.datum_column(name), datum, name)

    def test_names_in_order_whatever_the_order_on_disk(self):
        # Written in scrambled order; the middle one wraps from December to January. Folded to
        # upper case, "a" and "b" come before "_" and "~"; as plain bytes they would not.
        names = ["LOG00001.DT", "loga0002.dt", "LOGb0003.DT", "LOG_0004.DT", "LOG~0005.DT"]
        months = {"LOGb0003.DT": (11, 12, 1)}
        for name in (names[2], names[4], names[0], names[3], names[1]):
            write_files(self.folder, {name: b"".join(record(m) for m in months.get(name, (5,)))})
        result = self.run_in_folder({})
        self.assertEqual(converted_names(result.stdout), names)
        self.assert_tables_as_modelled(result)
        self.assertEqual([self.datum_column(n + ".txt")[0][:4] for n in names],
                         ["2006", "2006", "2006", "2007", "2007"])

    def test_year_text_advances_as_a_decimal_number(self):
        for year, advanced in (("2009", "2010"), ("2099", "2100"), ("9" * 27, "1" + "0" * 27)):
            with self.subTest(year=year):
                result = self.run_in_folder({"LOG00001.DT": record(12) + record(1)},
                                            stdin=year.encode() + b"\n")
                self.assertEqual(self.datum_column("LOG00001.DT.txt"),
                                 [year + "-12-1", advanced + "-1-1"])
                self.assert_tables_as_modelled(result, year)

    def test_entries_that_are_no_logger_file_or_no_place_for_a_table(self):
        for label, case in ENTRY_CASES.items():
            with self.subTest(label):
                if is_wine(COMMAND) and not case.under_wine:
                    continue
                self.run_entry_case(case)

    def run_entry_case(self, case):
        """Runs one case in a folder of its own beside a file outside it. The converted files
        are named in name order with control bytes shown as \\xHH, and their tables hold what
        the model says; every other entry stays as it was, and no other file appears."""
        folder = tempfile.mkdtemp(dir=self.folder)
        run = os.path.join(folder, "run")
        os.mkdir(run)
        write_files(folder, {"outside.bin": record(7, words=WORDS) * 3})
        write_files(run, {"GOOD0001.DT": record(3, words=WORDS)})
        make_entries(run, case.entries)
        before = snapshot(folder)
        result = run_converter(COMMAND, run)
        # Both outputs in every message: of a run ended from outside, they show how far it got.
        outputs = (result.stdout, result.stderr)
        self.assertEqual(result.returncode, case.exit_code, outputs)
        if isinstance(case.stderr, bytes):
            self.assertEqual(result.stderr, case.stderr, outputs)
        else:
            self.assertIsNotNone(case.stderr.fullmatch(result.stderr), outputs)
        started = [os.fsencode(n) for n in name_order(["GOOD0001.DT"] + case.started)]
        self.assertEqual(result.stdout, b"Year: " + b"".join(
            b"%s --> %s.txt\n" % (printable(n), printable(n)) for n in started))
        expected = dict(before)
        for name in set(started) - {os.fsencode(n) for n in case.unplaced}:
            path = os.path.join(os.fsencode(run), name)
            with open(path, "rb") as f:
                expected[path + b".txt"] = table(f.read(), "2006")[0]
        self.assertEqual(snapshot(folder), expected)

    def test_a_folder_that_cannot_be_listed_ends_with_exit_code_1(self):
        if is_wine(COMMAND):
            self.skipTest("wine runs only as the owner of its prefix, whom no folder mode stops")
        command = COMMAND
        if os.geteuid() == 0:  # root reads any folder, unless it gives up that capability
            command = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"] + COMMAND
            probe = subprocess.run(command[:3] + ["true"], capture_output=True, timeout=RUN_TIMEOUT)
            if probe.returncode != 0:
                self.skipTest("cannot drop root's capability to read any folder: "
                              + probe.stderr.decode(errors="replace"))
        write_files(self.folder, {"LOG00001.DT": record(3)})
        before = snapshot(self.folder)
        os.chmod(self.folder, 0o333)
        self.addCleanup(os.chmod, self.folder, 0o700)
        result = run_converter(command, self.folder)
        self.assertEqual(result.stderr, b"Cannot list this folder: Permission denied\n")
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        os.chmod(self.folder, 0o700)
        self.assertEqual(snapshot(self.folder), before)

    def test_says_so_when_no_name_fits(self):
        for files in ({}, {"ABCDEFG.HIJ": record(3), "LOG00001.DT.txt": b"an old table"}):
            with self.subTest(files=sorted(files)):
                result = self.run_in_folder(files)
                self.assertEqual((result.stdout, result.stderr), (b"Year: ", NO_LOGGER_FILES))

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

    def test_arguments_answered_without_reading_or_writing(self):
        write_files(self.folder, {"LOG00001.DT": record(3), "LOG00001.DT.txt": b"an old table"})
        before = snapshot(self.folder)
        cases = {**ARGUMENT_CASES, **({} if is_wine(COMMAND) else NATIVE_ARGUMENT_CASES)}
        for arguments, (exit_code, stdout, stderr) in cases.items():
            with self.subTest(arguments=arguments), tempfile.TemporaryFile() as stdin:
                stdin.write(b"2006\n")
                stdin.seek(0)
                result = run_converter(COMMAND + list(arguments), self.folder, stdin)
                self.assertEqual(os.lseek(stdin.fileno(), 0, os.SEEK_CUR), 0, "input read")
                self.assertEqual((result.returncode, result.stderr), (exit_code, stderr),
                                 result.stdout)
                if isinstance(stdout, bytes):
                    self.assertEqual(result.stdout, stdout)
                else:
                    for part in stdout:
                        self.assertIn(part, result.stdout)
                self.assertEqual(snapshot(self.folder), before)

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
