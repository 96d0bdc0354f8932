"""The Windows programs carry their C and C++ runtimes: they import only DLLs that every Windows
PC has, never a MinGW runtime DLL such as libstdc++-6.dll or libwinpthread-1.dll.

Environment: OBJDUMP (a PE-aware objdump), WINDOWS_EXES (the .exe paths, separated by ';').
"""

import os
import re
import subprocess
import unittest

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ucrtbase.dll", "user32.dll", "advapi32.dll",
               "ws2_32.dll", "shell32.dll", "ntdll.dll"}


def is_system_dll(name):
    name = name.lower()
    return name in SYSTEM_DLLS or name.startswith("api-ms-win-")


def imported_dlls(exe):
    dump = subprocess.run([os.environ["OBJDUMP"], "-p", exe], capture_output=True, text=True,
                          timeout=60, check=True).stdout
    return re.findall(r"^\s*DLL Name: (\S+)$", dump, re.MULTILINE)


class StaticLinkTest(unittest.TestCase):
    def test_only_system_dlls_are_imported(self):
        for exe in os.environ["WINDOWS_EXES"].split(";"):
            with self.subTest(exe=os.path.basename(exe)):
                dlls = imported_dlls(exe)
                # The dump was read at all; Windows matches DLL names in any case.
                self.assertIn("kernel32.dll", [dll.lower() for dll in dlls])
                self.assertEqual([dll for dll in dlls if not is_system_dll(dll)], [])


if __name__ == "__main__":
    unittest.main()
