"""Two builds of one commit give the same Windows programs and so the same zip: the Windows
programs are built again in a folder of their own, with the settings of the `windows` preset,
and compared byte for byte with the build under test, and both are packed into archives.

Environment: SOURCE_DIR, WINDOWS_BIN (the `windows` preset's build folder), CMAKE.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

BUILD_TIMEOUT = 600  # seconds, on a loaded machine
PROGRAMS = ("converter/converter.exe", "uploader/uploader.exe")


def windows_preset_arguments(source):
    """The cmake arguments of the `windows` configure preset, for another build folder."""
    with open(os.path.join(source, "CMakePresets.json")) as file:
        presets = {p["name"]: p for p in json.load(file)["configurePresets"]}
    preset = presets["windows"]
    base = presets[preset["inherits"]]
    toolchain = preset["toolchainFile"].replace("${sourceDir}", source)
    arguments = ["-G", base["generator"], "-DCMAKE_TOOLCHAIN_FILE=" + toolchain]
    arguments += [f"-D{name}={value}" for name, value in preset["cacheVariables"].items()]
    return arguments


def archive(source, path, programs):
    notes = os.path.join(source, "docs", "OPERATORS.md") + "=README.txt"
    subprocess.run([sys.executable, os.path.join(source, "packaging", "archive.py"), path,
                    "station", *programs, notes],
                   stdout=subprocess.DEVNULL, timeout=BUILD_TIMEOUT, check=True)
    with open(path, "rb") as file:
        return file.read()


class ReproducibleTest(unittest.TestCase):
    def test_a_second_build_gives_the_same_programs_and_zip(self):
        source, cmake = os.environ["SOURCE_DIR"], os.environ["CMAKE"]
        with tempfile.TemporaryDirectory(prefix="second-build-") as second:
            subprocess.run([cmake, "-S", source, "-B", second, *windows_preset_arguments(source)],
                           capture_output=True, timeout=BUILD_TIMEOUT, check=True)
            subprocess.run([cmake, "--build", second], capture_output=True,
                           timeout=BUILD_TIMEOUT, check=True)
            builds = [[os.path.join(folder, p) for p in PROGRAMS]
                      for folder in (os.environ["WINDOWS_BIN"], second)]
            for first, again in zip(*builds):
                with self.subTest(program=os.path.basename(first)), \
                        open(first, "rb") as a, open(again, "rb") as b:
                    self.assertEqual(a.read(), b.read())
            zips = [archive(source, os.path.join(second, f"{n}.zip"), programs)
                    for n, programs in enumerate(builds)]
            self.assertEqual(zips[0], zips[1])


if __name__ == "__main__":
    unittest.main()
