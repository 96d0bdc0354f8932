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


def folder_contents(folder):
    contents = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as file:
            contents[name] = file.read()
    return contents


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

    def test_tables_match_the_native_build(self):
        # One logger file per folder: the year advance carries over in listing order, and the
        # two platforms list a folder in different orders.
        windows_tables = b""
        for name, data in fixtures.sample_files().items():
            with self.subTest(file=name):
                native_folder = self.folder_with("native-" + name, {name: data})
                windows_folder = self.folder_with("windows-" + name, {name: data})
                native = fixtures.run_converter([os.environ["CONVERTER"]], native_folder, YEAR)
                windows = self.run_windows(windows_folder)
                self.assertEqual((windows.returncode, windows.stderr), (native.returncode, b""))
                self.assertEqual(wine.native_text(windows.stdout), native.stdout)
                tables = folder_contents(windows_folder)
                self.assertEqual(tables, folder_contents(native_folder))
                windows_tables += tables.get(name + ".txt", b"")
        # The samples reach the forms that differ most between C libraries.
        self.assertIn(b"\tinf\t", windows_tables)
        self.assertIn(b"\tnan\t", windows_tables)
        self.assertNotIn(b"-nan", windows_tables)
        self.assertEqual(windows_tables.count(b"\n"), windows_tables.count(b"\r\n"))


if __name__ == "__main__":
    unittest.main()
