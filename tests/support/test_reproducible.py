"""Two builds of one commit give the same programs and so the same release archive: the programs
are built again in a folder of their own, with the settings of the build's configure preset,
and compared byte for byte with the build under test, and both are packed into archives.

Environment: SOURCE_DIR, PRESET (a configure preset of CMakePresets.json), BUILD_DIR (that
preset's build folder), PROGRAMS (paths in it, separated by ';'), ARCHIVE (zip or tar.gz),
CMAKE.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

BUILD_TIMEOUT = 600  # seconds, on a loaded machine


def preset_arguments(source, name):
    """The cmake arguments of a configure preset and those it inherits, for another build
    folder."""
    with open(os.path.join(source, "CMakePresets.json")) as file:
        presets = {p["name"]: p for p in json.load(file)["configurePresets"]}
    chain = [presets[name]]
    while "inherits" in chain[-1]:
        chain.append(presets[chain[-1]["inherits"]])
    settings = {}
    for preset in reversed(chain):  # the nearest preset's values win
        settings.update({key: preset[key] for key in ("generator", "toolchainFile") if key in preset})
        settings.setdefault("cacheVariables", {}).update(preset.get("cacheVariables", {}))
    arguments = ["-G", settings["generator"]]
    if "toolchainFile" in settings:
        toolchain = settings["toolchainFile"].replace("${sourceDir}", source)
        arguments.append("-DCMAKE_TOOLCHAIN_FILE=" + toolchain)
    arguments += [f"-D{key}={value}" for key, value in settings["cacheVariables"].items()]
    return arguments


def archive(source, path, programs):
    notes = os.path.join(source, "docs", "OPERATORS.md") + "=README.txt"
    subprocess.run([sys.executable, os.path.join(source, "packaging", "archive.py"), path,
                    "station", *programs, notes],
                   stdout=subprocess.DEVNULL, timeout=BUILD_TIMEOUT, check=True)
    with open(path, "rb") as file:
        return file.read()


class ReproducibleTest(unittest.TestCase):
    def test_a_second_build_gives_the_same_programs_and_archive(self):
        # A build has no deadline: it takes what the tests that wait on a line leave.
        os.nice(19)
        source, cmake = os.environ["SOURCE_DIR"], os.environ["CMAKE"]
        programs = os.environ["PROGRAMS"].split(";")
        with tempfile.TemporaryDirectory(prefix="second-build-") as second:
            subprocess.run([cmake, "-S", source, "-B", second,
                            *preset_arguments(source, os.environ["PRESET"])],
                           capture_output=True, timeout=BUILD_TIMEOUT, check=True)
            subprocess.run([cmake, "--build", second, "--target", "converter", "uploader"],
                           capture_output=True, timeout=BUILD_TIMEOUT, check=True)
            builds = [[os.path.join(folder, p) for p in programs]
                      for folder in (os.environ["BUILD_DIR"], second)]
            for first, again in zip(*builds):
                with self.subTest(program=os.path.basename(first)), \
                        open(first, "rb") as a, open(again, "rb") as b:
                    self.assertEqual(a.read(), b.read())
            archives = [archive(source, os.path.join(second, f"{n}.{os.environ['ARCHIVE']}"), p)
                        for n, p in enumerate(builds)]
            self.assertEqual(archives[0], archives[1])


if __name__ == "__main__":
    unittest.main()
