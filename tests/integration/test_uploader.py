"""The native uploader against the module simulator and the reference server, one test per
scenario of uploader_scenarios.py; CTest runs each on its own, side by side:

    test_uploader.py UploaderScenarios.test_happy_path

Environment: UPLOADER (the uploader), SMS_PROBE (the SMS test program), EMULATOR (optional:
the program that runs them, such as qemu-aarch64-static for a cross build).
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uploader_scenarios import SCENARIOS, Target, check_scenario  # noqa: E402

PROGRAMS = {"uploader": "UPLOADER", "sms_probe": "SMS_PROBE"}


class UploaderScenarios(unittest.TestCase):
    pass


def scenario_test(scenario):
    def test(self):
        target = Target(os.environ.get("EMULATOR", "").split()
                        + [os.environ[PROGRAMS[scenario.program]]])
        with tempfile.TemporaryDirectory(prefix=f"{scenario.name}-") as folder:
            check_scenario(self, scenario, target, folder)

    return test


for name, scenario in SCENARIOS.items():
    setattr(UploaderScenarios, f"test_{name}", scenario_test(scenario))

if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        print(";".join(f"{s.name}:{s.seconds:g}:{s.peer}:{'release' if s.release_only else 'all'}"
                       for s in SCENARIOS.values()))
        sys.exit(0)
    unittest.main()
