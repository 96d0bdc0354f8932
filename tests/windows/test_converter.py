"""converter.exe under wine writes the same tables as the native converter, byte for byte.
(The converter's own end-to-end tests run under wine as well, against their model.)

Environment: CONVERTER (native), CONVERTER_EXE, WINE_TEMPLATE (wine.py prepare), WINE, WINESERVER.
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "converter"))
import logger_fixtures as fixtures  # noqa: E402
import wine  # noqa: E402

YEAR = b"2006\n"


class ConverterUnderWineTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        self.prefix = wine.Prefix(os.environ["WINE_TEMPLATE"], self.scratch)
        self.addCleanup(self.prefix.close)
        self.prefix.start()

    def folder_with(self, name, files):
        folder = os.path.join(self.scratch, name)
        os.mkdir(folder)
        fixtures.write_files(folder, files)
        return folder

    def run_windows(self, folder):
        return self.prefix.run(os.environ["CONVERTER_EXE"], folder, fixtures.RUN_TIMEOUT,
                               input=YEAR)

    def assert_same_run(self, label, files):
        """Both builds, each in a folder of its own with the same files, print the same and
        leave the same files; returns the Windows build's folder contents."""
        native_folder = self.folder_with("native-" + label, files)
        windows_folder = self.folder_with("windows-" + label, files)
        native = fixtures.run_converter([os.environ["CONVERTER"]], native_folder, YEAR)
        windows = self.run_windows(windows_folder)
        self.assertEqual((windows.returncode, wine.native_text(windows.stderr)),
                         (native.returncode, native.stderr))
        self.assertEqual(wine.native_text(windows.stdout), native.stdout)
        contents = fixtures.folder_contents(windows_folder)
        self.assertEqual(contents, fixtures.folder_contents(native_folder))
        return contents

    def test_tables_match_the_native_build(self):
        files = fixtures.sample_files()
        contents = self.assert_same_run("samples", files)
        windows_tables = b"".join(contents.get(name + ".txt", b"") for name in files)
        # The samples reach the forms that differ most between C libraries.
        self.assertIn(b"\tinf\t", windows_tables)
        self.assertIn(b"\tnan\t", windows_tables)
        self.assertNotIn(b"-nan", windows_tables)
        self.assertEqual(windows_tables.count(b"\n"), windows_tables.count(b"\r\n"))

    def test_years_follow_name_order_on_both_platforms(self):
        # Written in scrambled order; the middle one wraps from December to January, so the
        # last two start a year later, whatever order the file system lists them in.
        names = ["LOG00001.DT", "loga0002.dt", "LOGb0003.DT", "LOG_0004.DT", "LOG~0005.DT"]
        files = {name: fixtures.record(5, words=(0, 2, 0, 120, 50, 10, 8, 15))
                 for name in (names[2], names[4], names[0], names[3], names[1])}
        files["LOGb0003.DT"] = b"".join(fixtures.record(m) for m in (11, 12, 1))
        contents = self.assert_same_run("order", files)
        self.assertEqual(contents, {**files, **fixtures.expected_tables(
            os.path.join(self.scratch, "windows-order"), names, "2006")})


if __name__ == "__main__":
    unittest.main()
