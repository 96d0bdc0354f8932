"""The Windows programs load on Windows 7 SP1, the oldest Windows the operator notes promise:
each function they import is on the committed list of windows7_imports.txt (functions that
Windows 7 SP1's DLLs export; the list's header gives its basis), none is imported by ordinal
alone, and the PE header asks for no newer Windows than 6.1 (Windows 7), which the loader of an
older one refuses.

Environment: OBJDUMP (a PE-aware objdump), WINDOWS_EXES (the .exe paths, separated by ';').
"""

import os
import re
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WINDOWS_7 = (6, 1)
VERSIONS = ("OSystem", "Subsystem")


def allowed_imports():
    with open(os.path.join(HERE, "windows7_imports.txt")) as file:
        return {tuple(line.split()) for line in file if line.strip() and not line.startswith("#")}


def pe_dump(exe):
    return subprocess.run([os.environ["OBJDUMP"], "-p", exe], capture_output=True, text=True,
                          timeout=60, check=True).stdout


def imports(dump):
    """(DLL in lower case, function name) for every entry of the import tables; an entry
    imported by ordinal alone shows as "<none>", which no list holds."""
    found, dll = [], None
    for line in dump.splitlines():
        name = re.match(r"^\s*DLL Name: (\S+)$", line)
        entry = re.match(r"^\s+[0-9a-f]+\s+\d+\s+(\S+)$", line)
        if name:
            dll = name.group(1).lower()
        elif not line.strip():
            dll = None
        elif dll and entry:
            found.append((dll, entry.group(1)))
    return found


def required_windows(dump, kind):
    major = re.search(rf"^Major{kind}Version\s+(\d+)$", dump, re.MULTILINE)
    minor = re.search(rf"^Minor{kind}Version\s+(\d+)$", dump, re.MULTILINE)
    return int(major.group(1)), int(minor.group(1))


class Windows7ImportsTest(unittest.TestCase):
    def test_every_import_is_in_windows_7(self):
        allowed = allowed_imports()
        for exe in os.environ["WINDOWS_EXES"].split(";"):
            with self.subTest(exe=os.path.basename(exe)):
                dump = pe_dump(exe)
                found = imports(dump)
                self.assertIn(("kernel32.dll", "GetLastError"), found)  # the dump was read
                self.assertEqual(sorted(set(found) - allowed), [])
                for kind in VERSIONS:
                    self.assertLessEqual(required_windows(dump, kind), WINDOWS_7, kind)


if __name__ == "__main__":
    unittest.main()
