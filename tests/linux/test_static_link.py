"""The Linux programs are fully statically linked, so that they run on a station computer with
an older C library than the build machine's, and they start.

Environment: LINUX_PROGRAMS (the converter and the uploader, separated by ';'), EMULATOR
(optional: the program that runs them, such as qemu-arm-static for a cross build).
"""

import os
import re
import struct
import subprocess
import tempfile
import unittest

TIMEOUT = 60  # seconds
EMULATOR = os.environ.get("EMULATOR", "").split()


def run_in_empty_folder(program, stdin):
    with tempfile.TemporaryDirectory() as folder:
        return subprocess.run(EMULATOR + [program], cwd=folder, input=stdin, capture_output=True,
                              timeout=TIMEOUT)


PT_DYNAMIC, PT_INTERP, DT_NEEDED = 2, 3, 1


def loader_and_libraries(path):
    """From an ELF file's own headers, as the kernel and the loader read them: whether it names
    a program interpreter, and how many shared libraries its dynamic section asks for (a
    static-pie program has that section and needs none)."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:4] != b"\x7fELF":
        raise ValueError(f"{path} is no ELF file")
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    header = struct.unpack_from(order + ("QQQIHHHH" if wide else "IIIIHHHH"), data, 24)
    phoff, phentsize, phnum = header[1], header[5], header[6]
    segment = order + ("IIQQQQQQ" if wide else "IIIIIIII")
    interpreter, needed = False, 0
    for index in range(phnum):
        fields = struct.unpack_from(segment, data, phoff + index * phentsize)
        kind, offset, size = fields[0], (fields[2] if wide else fields[1]), fields[5 if wide else 4]
        interpreter |= kind == PT_INTERP
        if kind == PT_DYNAMIC:
            entry = order + ("qQ" if wide else "iI")
            for at in range(offset, offset + size, struct.calcsize(entry)):
                needed += struct.unpack_from(entry, data, at)[0] == DT_NEEDED
    return interpreter, needed


class StaticLinkTest(unittest.TestCase):
    def setUp(self):
        self.converter, self.uploader = os.environ["LINUX_PROGRAMS"].split(";")

    def test_they_need_no_loader_and_no_shared_library(self):
        for program in (self.converter, self.uploader):
            with self.subTest(program=os.path.basename(program)):
                self.assertEqual(loader_and_libraries(program), (False, 0))

    def test_they_run(self):
        converter = run_in_empty_folder(self.converter, b"2006\n")
        self.assertEqual((converter.returncode, converter.stdout), (0, b"Year: "))
        self.assertEqual(converter.stderr, b"No logger files (names of 11 characters with a dot"
                                           b" at index 8) in this folder\n")
        uploader = run_in_empty_folder(self.uploader, b"")
        self.assertEqual(uploader.returncode, 6)  # no uploader.ini, before the port is opened
        # The settings file is named by its full path, in the emptied temporary folder.
        folder = re.escape(os.fsencode(os.path.realpath(tempfile.gettempdir())))
        self.assertRegex(uploader.stdout + uploader.stderr,
                         rb"\A" + folder + rb"/[^/\n]+/uploader\.ini: cannot be opened "
                         rb"\(No such file or directory\)\n\Z")


if __name__ == "__main__":
    unittest.main()
