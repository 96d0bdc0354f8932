"""Running the cross-built Windows programs under wine, for the tests of this folder.

One template prefix per build folder is made once (`python3 wine.py prepare DIR`) and never runs
a program itself. Every test takes a prefix of its own from it (`Prefix`): copies of the registry
files, the template's drive_c shared through a symbolic link, and its own dosdevices, so that each
test can point "COM6" at its own pseudo-terminal while the tests run in parallel.
"""

import os
import shutil
import subprocess
import sys
import tempfile

WINE = os.environ.get("WINE", "wine")
WINESERVER = os.environ.get("WINESERVER", "wineserver")

# mscoree and mshtml disabled: no dialog offering to download Mono or Gecko at prefix creation;
# winemenubuilder disabled: no menu entries written into the home folder.
QUIET = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"}

PREPARE_TIMEOUT = 240
SERVER_TIMEOUT = 30
PERSIST = 30  # seconds
REGISTRY_FILES = ("system.reg", "user.reg", "userdef.reg")
PORTS_KEY = "[Software\\\\Wine\\\\Ports]"


def wine_environment(prefix):
    env = dict(os.environ, WINEPREFIX=prefix, **QUIET)
    env.pop("DISPLAY", None)  # a console program needs no window, and CI has no X server
    return env


def _wineserver(prefix, flag):
    subprocess.run([WINESERVER, flag], env=wine_environment(prefix), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=SERVER_TIMEOUT, check=False)


def _boot(prefix):
    """Creates the prefix if it is missing, updates it if wine changed, and waits until the
    wineserver has written the registry files and ended."""
    subprocess.run([WINE, "wineboot"], env=wine_environment(prefix), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=PREPARE_TIMEOUT, check=True)
    _wineserver(prefix, "-w")


def prepare(template):
    """Makes the template prefix, or brings an existing one up to date with the installed wine.
    A new one is built beside it and renamed into place, so that no half-made template remains
    after an interrupted run."""
    if all(os.path.exists(os.path.join(template, name)) for name in REGISTRY_FILES):
        _boot(template)
        return
    shutil.rmtree(template, ignore_errors=True)
    parent = os.path.dirname(os.path.abspath(template))
    os.makedirs(parent, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="wineprefix-", dir=parent)
    try:
        _boot(scratch)
        os.rename(scratch, template)
    except BaseException:
        _wineserver(scratch, "-k")
        shutil.rmtree(scratch, ignore_errors=True)
        raise


def _map_port(registry_text, name, target):
    """Names the device of a serial port in wine's registry. Without this entry wine maps the
    machine's own /dev/ttyS* devices onto COM1, COM2, ... at start-up and would overwrite a
    com6 link on a machine with six of them."""
    entry = f'"{name}"="{target}"\n'
    start = registry_text.find(PORTS_KEY + " ")
    if start < 0:
        return registry_text + f"\n{PORTS_KEY}\n{entry}"
    header_end = registry_text.index("\n", start) + 1
    if registry_text.startswith("#time=", header_end):
        header_end = registry_text.index("\n", header_end) + 1
    return registry_text[:header_end] + entry + registry_text[header_end:]


class Prefix:
    """A wine prefix of one test, inside the folder `where`. With `com6`, a device path such as
    a pseudo-terminal, "COM6" leads there; without, there is no COM6 (a mapped name always
    opens, even on a missing device, and fails only at GetCommState)."""

    def __init__(self, template, where, com6=None):
        self.path = os.path.join(where, "wineprefix")
        dosdevices = os.path.join(self.path, "dosdevices")
        os.makedirs(dosdevices)
        for name in REGISTRY_FILES + (".update-timestamp",):
            shutil.copy2(os.path.join(template, name), self.path)
        os.symlink(os.path.join(os.path.abspath(template), "drive_c"),
                   os.path.join(self.path, "drive_c"))
        os.symlink("../drive_c", os.path.join(dosdevices, "c:"))
        os.symlink("/", os.path.join(dosdevices, "z:"))
        if com6 is not None:
            system_reg = os.path.join(self.path, "system.reg")
            with open(system_reg, encoding="latin-1", newline="") as file:
                text = file.read()
            with open(system_reg, "w", encoding="latin-1", newline="") as file:
                file.write(_map_port(text, "COM6", com6))
            os.symlink(com6, os.path.join(dosdevices, "com6"))

    @property
    def environment(self):
        return wine_environment(self.path)

    def _quiet(self, argv, timeout):
        subprocess.run(argv, env=self.environment, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout,
                       check=True)

    def start(self):
        """Starts the prefix's wineserver, and wine's background processes with it, all on
        /dev/null: started by the first program, they would inherit its output pipes and hold
        them open for seconds after it ended. Programs run after this start in a fraction of a
        second. The server stays until close(), or PERSIST seconds after the last program of a
        test that was killed before it could close."""
        self._quiet([WINESERVER, f"-p{PERSIST}"], SERVER_TIMEOUT)
        self._quiet([WINE, "cmd", "/c", "exit"], PREPARE_TIMEOUT)

    def run(self, exe, cwd, timeout, input=None):
        """Runs a console program to its end; without input, standard input is /dev/null, as
        on CI, so a wait for a key press must return at once."""
        return subprocess.run([WINE, exe], cwd=cwd, env=self.environment, input=input,
                              stdin=subprocess.DEVNULL if input is None else None,
                              capture_output=True, timeout=timeout, check=False)

    def close(self):
        """Ends this prefix's wineserver and the wine processes it serves, none other."""
        _wineserver(self.path, "-k")
        _wineserver(self.path, "-w")

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()


def native_text(console_bytes):
    """The bytes a native build prints for what a Windows build printed: the text-mode console
    wrote every line feed as CR LF, and only those CR LF pairs end in a line feed."""
    return console_bytes.replace(b"\r\n", b"\n")


def session(template, timeout, argv):
    """Runs a command, such as a test script that starts wine itself many times, with a
    prefix of its own in the environment; the exit status is the command's."""
    with tempfile.TemporaryDirectory(prefix="wine-session-") as where, \
            Prefix(template, where) as prefix:
        try:
            return subprocess.run(argv, env=prefix.environment, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            print(f"wine.py: {argv[0]} still running after {timeout} s", file=sys.stderr)
            return 1


USAGE = """usage: wine.py prepare TEMPLATE
       wine.py session TEMPLATE SECONDS COMMAND..."""

if __name__ == "__main__":
    if sys.argv[1:2] == ["prepare"] and len(sys.argv) == 3:
        prepare(sys.argv[2])
    elif sys.argv[1:2] == ["session"] and len(sys.argv) > 4:
        sys.exit(session(sys.argv[2], float(sys.argv[3]), sys.argv[4:]))
    else:
        sys.exit(USAGE)
