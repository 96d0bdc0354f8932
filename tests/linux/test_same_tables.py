"""A cross-built converter, run under its emulator, prints the same and writes the same tables as
the native build on the same logger files, byte for byte: the float arithmetic, the number
formats and the record decoding do not depend on the processor.

Environment: EMULATOR (such as qemu-aarch64-static), CONVERTER (the cross build), NATIVE_CONVERTER.
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "converter"))
import logger_fixtures as fixtures  # noqa: E402


class SameTablesTest(unittest.TestCase):
    def test_tables_match_the_native_build(self):
        files = fixtures.sample_files()
        files["LOG00004.DT"] = fixtures.random_records(20000, seed=3)
        commands = {"native": [os.environ["NATIVE_CONVERTER"]],
                    "emulated": os.environ["EMULATOR"].split() + [os.environ["CONVERTER"]]}
        runs = {}
        with tempfile.TemporaryDirectory() as scratch:
            for label, command in commands.items():
                folder = os.path.join(scratch, label)
                os.mkdir(folder)
                fixtures.write_files(folder, files)
                result = fixtures.run_converter(command, folder)
                runs[label] = (result.returncode, result.stdout, result.stderr,
                               fixtures.folder_contents(folder))
        self.assertEqual(runs["emulated"], runs["native"])
        tables = b"".join(runs["native"][3].get(name + ".txt", b"") for name in files)
        self.assertIn(b"\tinf\t", tables)  # the samples reach the forms that differ most
        self.assertIn(b"\tnan\t", tables)


if __name__ == "__main__":
    unittest.main()
