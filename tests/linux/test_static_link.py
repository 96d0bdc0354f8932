"""The Linux programs are fully statically linked, so that they run on a station computer with
an older C library than the build machine's, and they start.

Environment: LINUX_PROGRAMS (the converter and the uploader, separated by ';').
"""

import os
import subprocess
import tempfile
import unittest

TIMEOUT = 60  # seconds


def run_in_empty_folder(program, stdin):
    with tempfile.TemporaryDirectory() as folder:
        return subprocess.run([program], cwd=folder, input=stdin, capture_output=True,
                              timeout=TIMEOUT)


class StaticLinkTest(unittest.TestCase):
    def setUp(self):
        self.converter, self.uploader = os.environ["LINUX_PROGRAMS"].split(";")

    def test_file_reports_them_statically_linked(self):
        for program in (self.converter, self.uploader):
            with self.subTest(program=os.path.basename(program)):
                description = subprocess.run(["file", "--brief", program], capture_output=True,
                                             text=True, timeout=TIMEOUT, check=True).stdout
                self.assertIn("ELF", description)  # file read the program at all
                self.assertIn("statically linked", description)

    def test_they_run(self):
        converter = run_in_empty_folder(self.converter, b"2006\n")
        self.assertEqual((converter.returncode, converter.stdout), (0, b"Year: "))
        self.assertEqual(converter.stderr, b"No logger files (names of 11 characters with a dot"
                                           b" at index 8) in this folder\n")
        uploader = run_in_empty_folder(self.uploader, b"")
        self.assertEqual(uploader.returncode, 6)  # no uploader.ini, before the port is opened
        self.assertEqual(uploader.stdout + uploader.stderr,
                         b"uploader.ini: cannot be opened (No such file or directory)\n")


if __name__ == "__main__":
    unittest.main()
