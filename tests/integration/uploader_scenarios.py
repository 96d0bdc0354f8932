"""The uploader's scenarios against the module simulator and the reference server, or Debian's
Apache with server/php/process.php.

Each scenario is data: the simulator's and the server's options, "tosend.txt", settings, and a
check of the outcome. `check_scenario` runs one on a station of its own (tests/support/station.py)
and checks it. The program under test is a `Target`, so the same scenarios run the native build
(test_uploader.py) and, with another Target, uploader.exe under wine:

    target = Target([wine, exe], port="COM6", session=lambda bench: wine.Prefix(..., com6=...),
                    console=wine.native_text)
    check_scenario(test_case, SCENARIOS["happy_path"], target, folder)

Expected texts are written out here as the station's operators see them; nothing is derived
from the uploader's code.
"""

import contextlib
import dataclasses
import os
import re
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional
from urllib.parse import quote

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402

PIN = "7391"
PASSWORD = "qzxwvjkp"
WRONG_PIN = "1111"

READ_WINDOW = 50 * 0.060  # seconds: readWindowMs of uploader/channel/channel.h

# ---- The dialogue as written to the port ----

START_UP = ["AT+CBC", "at+cgmi", "at+cpas", "AT+CPIN?", "AT+CPAS"]
MODES = ["ATV1", "AT+CMEE=1", "AT+CIPSPRT=0", "AT+CIPRXGET=0"]  # set at every start-up
PIN_ENTRY = [f"AT+CPIN={PIN}"] + MODES
STATE_ASKED = ["AT+CPIN?", "AT+CMEE?"]  # after a sign of a restart without a word
CONTEXT = "AT+CIPCSGP=1,net"
START = 'AT+CIPSTART="TCP","127.0.0.1","80"'
CONNECT = [CONTEXT, START]
STATUS = "AT+CIPSTATUS"
CLOSE = "AT+CIPCLOSE"


def request(hour, block, data, password=PASSWORD, host="localhost"):
    """The POST request of one upload line, byte for byte."""
    form = f"station_id=1&password={password}&hour={hour}&block_id={block}&data={data}"
    return (f"POST /gsm/process.php HTTP/1.1\r\nHost:{host}\r\nAccept:text/html\r\n"
            f"Content-Type:application/x-www-form-urlencoded\r\nContent-Length:{len(form)}\r\n"
            f"\r\n{form}\r\n").encode("ascii")


def cipsend(data):
    return f"AT+CIPSEND={len(data)}"


def offer(data, attempts=1):
    """One offer of a request: its send commands, the last one followed by the request."""
    return [cipsend(data)] * (attempts - 1) + [cipsend(data), data]


def failed_offers(data, count, sent=False):
    """Offers whose three send commands all fail, each followed by the status query; with
    sent, every attempt got as far as writing the request."""
    attempt = [cipsend(data), data] if sent else [cipsend(data)]
    return (attempt * 3 + [STATUS]) * count


def commands_of(dialogue):
    """The command lines of a dialogue (str items), without the requests (bytes items)."""
    return [item for item in dialogue if isinstance(item, str)]


def written_by(dialogue):
    """Every byte the uploader writes to the port for a dialogue."""
    return b"".join(item.encode("latin-1") + b"\r" if isinstance(item, str) else item
                    for item in dialogue)


# ---- The log ----


def log_entry(text):
    """One "gprs.log" entry: "Error: " and the text, each LF stored as CR LF."""
    return ("Error: " + text).replace("\n", "\r\n").encode("latin-1")


def analysis(context, connection, command):
    return log_entry(f"Analysis:\nThe value of contextCounter: {context}\n"
                     f"The value of connectionCounter: {connection}\n"
                     f"The value of connectionCommandCounter: {command}\n\n\n")


# ---- Read windows and waits of a dialogue in which every step succeeds ----

# What the uploader does after writing each command, and before the commands that start with a
# wait: "R" a read, a number a wait in milliseconds. A request is the data after AT+CIPSEND.
AFTER = {
    "AT+CBC": ["R", "R"], "at+cgmi": ["R", "R"], "at+cpas": ["R"], "AT+CPIN?": ["R"],
    "AT+CPAS": ["R"], "AT+CPIN=": ["R"], "ATV1": [30, "R"], "AT+CMEE=1": [30, "R"],
    "AT+CIPSPRT=0": [30, "R"],
    "AT+CIPRXGET=0": [30, "R"],
    CONTEXT: [100, "R"], START: [100, "R", 100, "R"], "AT+CIPSEND=": ["R"],
    STATUS: ["R"], CLOSE: [100, "R"], "request": ["R", 100, "R", "R"], "AT+CMEE?": ["R"],
}
BEFORE = {CONTEXT: [100], "AT+CIPSEND=": [100]}


def _key(item, table):
    if isinstance(item, bytes):
        return "request"
    return next((key for key in table if item == key or
                 (key.endswith("=") and item.startswith(key))), None)


def steps_after(item):
    return AFTER[_key(item, AFTER)]


def steps_before(item):
    return BEFORE.get(_key(item, BEFORE), [])


def window_bound(dialogue):
    """The longest a successful dialogue may take from its first write on: every read its
    full window, plus the waits."""
    steps = [step for item in dialogue for step in steps_before(item) + steps_after(item)]
    return sum(READ_WINDOW if step == "R" else step / 1000 for step in steps)


# ---- Running a scenario ----


@dataclass
class Target:
    """The program under test: its command line, the "port" setting that reaches the
    simulator (None: the simulator's link), a session(bench) context manager around the run
    that yields the environment (or None), the console as the native build prints it, and
    the part of its standard error that is the program's own (the uploader writes none)."""
    command: list
    port: Optional[str] = None
    session: Callable = lambda bench: contextlib.nullcontext()
    console: Callable[[bytes], bytes] = lambda data: data
    errors: Callable[[bytes], bytes] = lambda data: data


@dataclass
class Interrupt:
    """Signals sent to the program, in this order, the first time when(records) holds; the run
    then goes on to its end."""
    when: Callable[[list], bool]
    signals: tuple = (signal.SIGTERM,)


@dataclass
class Scenario:
    name: str
    check: Callable  # check(test_case, outcome)
    seconds: float  # about how long the native run takes
    tosend: Optional[bytes] = b""  # None: no "tosend.txt"
    sim: list = field(default_factory=list)
    server: list = field(default_factory=list)
    ini: dict = field(default_factory=dict)
    prepare: Optional[Callable[[Path], None]] = None  # prepare(folder) before the run
    stop_when: Optional[Callable[[list], bool]] = None  # stop the run once records show it
    interrupt: Optional[Interrupt] = None
    program: str = "uploader"  # or "sms_probe"
    args: list = field(default_factory=list)  # "{port}" stands for the port setting
    password: str = PASSWORD  # the station's, and the uploader's unless ini names another
    ends: Optional[tuple] = None  # (exit code, the console's last line, also in runs.log)
    peer: str = "server"  # or "apache" (which takes no server options)
    release_only: bool = False  # too long for the sanitizer suite

    @property
    def timeout(self):
        """The run's own bound; CTest's is larger, so that a stuck run fails with a report."""
        return 2 * self.seconds + 60


@dataclass
class Program:
    returncode: Optional[int]  # None when stopped or timed out
    console: bytes
    errors: bytes
    seconds: float
    cpu_seconds: float  # user + system of the process itself
    stopped: bool
    timed_out: bool


@dataclass
class Outcome:
    program: Program
    returncode: Optional[int]
    console: bytes
    records: list
    commands: list
    written: bytes  # every byte written to the port
    requests: bytes  # the bytes the module passed on to the server
    rows: list
    server_log: str
    gprs_log: Optional[bytes]
    save_log: Optional[bytes]
    pin: str
    password: str
    port: str
    runs_log: Optional[bytes]


def run_program(argv, cwd, timeout, env=None, stop_when=None, interrupt=None):
    """Runs a program with standard input on /dev/null until it ends, stop_when() holds (then
    it is killed) or the time-out passes (killed too). interrupt: (when(), signals), the
    signals sent once when() holds."""
    cwd = Path(cwd)
    started = time.monotonic()
    with open(cwd / "console.out", "wb") as out, open(cwd / "console.err", "wb") as err:
        process = subprocess.Popen([str(a) for a in argv], cwd=cwd, env=env,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    stopped = timed_out = False
    next_look = started
    try:
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                break
            now = time.monotonic()
            timed_out = now >= started + timeout
            if (stop_when or interrupt) is not None and now >= next_look:
                next_look = now + 0.2
                stopped = stop_when is not None and stop_when()
                if interrupt is not None and interrupt[0]():
                    for number in interrupt[1]:
                        os.kill(process.pid, number)
                    interrupt = None
            if timed_out or stopped:
                os.kill(process.pid, signal.SIGKILL)
                _, status, usage = os.wait4(process.pid, 0)
                break
            time.sleep(0.02)
    except BaseException:
        process.kill()
        process.wait()
        raise
    seconds = time.monotonic() - started
    process.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
    return Program(None if stopped or timed_out else process.returncode,
                   (cwd / "console.out").read_bytes(), (cwd / "console.err").read_bytes(),
                   seconds, usage.ru_utime + usage.ru_stime, stopped, timed_out)


def run_scenario(scenario, target, folder):
    folder = Path(folder)
    ini = dict(scenario.ini)
    if target.port is not None:
        ini["port"] = target.port
    with station.Station(folder, scenario.sim, scenario.server, pin=PIN,
                         password=scenario.password, ini=ini,
                         lifetime=scenario.timeout + 60, peer=scenario.peer) as bench:
        if scenario.tosend is not None:
            (folder / "tosend.txt").write_bytes(scenario.tosend)
        if scenario.prepare is not None:
            scenario.prepare(folder)
        port = target.port if target.port is not None else str(bench.link)
        argv = list(target.command) + [arg.replace("{port}", port) for arg in scenario.args]
        stop_when = scenario.stop_when and (lambda: scenario.stop_when(bench.records()))
        interrupt = scenario.interrupt and (lambda: scenario.interrupt.when(bench.records()),
                                            scenario.interrupt.signals)
        with target.session(bench) as env:
            program = run_program(argv, folder, scenario.timeout, env, stop_when, interrupt)
        records = bench.records()
        return Outcome(program, program.returncode, target.console(program.console), records,
                       station.commands(records), station.stream(records, "in"),
                       station.tcp_sent(records), bench.rows(), bench.server_log(),
                       _log(folder / "gprs.log"), _log(folder / "save.log"), ini.get("pin", PIN),
                       ini.get("password", scenario.password), port, _log(folder / "runs.log"))


def _log(path):
    """A log's bytes; None when it is missing or no file (a test may put a folder there)."""
    return path.read_bytes() if path.is_file() else None


def check_scenario(test, scenario, target, folder):
    """Runs a scenario and checks what every run must hold, then the scenario's own points."""
    outcome = run_scenario(scenario, target, folder)
    context = (f"\n--- console (last 3000 bytes) ---\n{outcome.console[-3000:]!r}"
               f"\n--- commands ---\n{outcome.commands}")
    test.assertFalse(outcome.program.timed_out,
                     f"{scenario.name}: still running after {scenario.timeout} s{context}")
    test.assertEqual(target.errors(outcome.program.errors), b"")
    for name, text in (("console", outcome.console), ("gprs.log", outcome.gprs_log),
                       ("save.log", outcome.save_log), ("runs.log", outcome.runs_log)):
        for secret in (outcome.pin, outcome.password, quote(outcome.password, safe="-._~")):
            test.assertNotIn(secret.encode(), text or b"", f"a secret in the {name}")
    try:
        if scenario.ends is not None:
            assert_ends(test, outcome, *scenario.ends)
        scenario.check(test, outcome)
    except AssertionError as failure:
        raise AssertionError(f"{failure}{context}") from None
    return outcome


# ---- Checks shared by the scenarios ----


def assert_ends(test, o, code, last_line):
    """The exit code, the console's last line, and the run's one line in "runs.log"."""
    test.assertEqual(o.returncode, code)
    test.assertTrue(o.console.endswith(b"\n" + last_line.encode() + b"\n"), o.console[-300:])
    test.assertRegex(o.runs_log or b"", re.compile(
        rb"\A\d{4}-\d\d-\d\d \d\d:\d\d:\d\d " + re.escape(o.port.encode()) + rb": " +
        re.escape(last_line.encode()) + rb" \(exit code " + str(code).encode() +
        rb", uploader \d+\.\d+\.\d+\)\r\n\Z"))


def assert_in_order(test, text, parts):
    """Each part occurs in text, after the previous one."""
    position = 0
    for part in parts:
        found = text.find(part, position)
        test.assertGreaterEqual(found, 0, f"{part!r} missing after position {position}")
        position = found + len(part)


def assert_dialogue(test, outcome, dialogue, forwarded):
    """The exact commands, every byte written, and the requests that reached the server."""
    test.assertEqual(outcome.commands, commands_of(dialogue))
    test.assertEqual(outcome.written, written_by(dialogue))
    test.assertEqual(outcome.requests, b"".join(forwarded))


# ---- Happy path ----

HAPPY_LINES = b"13  2   417\n14 3 418 \t\n15 4 419"
HAPPY_REQUESTS = [request(13, 2, 417), request(14, 3, 418), request(15, 4, 419)]
ONE_LINE = b"13 2 417\n"
ONE_REQUEST = request(13, 2, 417)


def check_happy_path(test, o):
    test.assertEqual(o.returncode, 0)
    dialogue = START_UP + PIN_ENTRY + CONNECT
    for data in HAPPY_REQUESTS:
        dialogue += offer(data)
    assert_dialogue(test, o, dialogue + [CLOSE], HAPPY_REQUESTS)
    test.assertEqual(o.rows, [(1, 13, 2, 417), (1, 14, 3, 418), (1, 15, 4, 419)])
    test.assertEqual(o.server_log.count(" stored"), 3, o.server_log)
    test.assertNotIn("already stored", o.server_log)
    test.assertIsNone(o.gprs_log)
    assert_in_order(test, o.console, [
        b"Modul configuration is started!\n",
        b"Akku: AT+CBC\r\r\n+CBC: 0,85,4100\r\n\r\nOK\r\n",
        b"\nPIN state = AT+CPIN?\r\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n",
        b"\nModul's activity status: 1\n",
        b"AT+CPIN=****\r\n",
        b"\nPIN code is OK!\nModul's activity status: READY(0)\n",
        b"\nError reporting enabled!",
        b"\nCIPSEND prompt turned off!\n",
        b"Csatlakozas...\n",
        b"CONNECTION STATUS: \r\nCONNECT OK\r\n",
        b"Start sending tosend.txt\n",
        b"&password=********&hour=13&block_id=2&data=417\r\n",
        b"A szerver valaszolt!",
        b"&hour=14&block_id=3&data=418\r\n", b"A szerver valaszolt!",
        b"&hour=15&block_id=4&data=419\r\n", b"A szerver valaszolt!",
        b"Kapcsolat zarasa!\n", b"Cipclose kiirva!\n",
        b"Cipclose result: AT+CIPCLOSE\r\r\nCLOSE OK\r"])
    test.assertTrue(o.console.endswith(b"CLOSE OK\r\nDelivered 3 of 3 lines; 0 given up; 0 skipped\n"))


# ---- Start-up ----


def check_status_ready(test, o):
    test.assertEqual(o.returncode, 0)
    assert_dialogue(test, o, START_UP + MODES + CONNECT + offer(ONE_REQUEST) + [CLOSE],
                    [ONE_REQUEST])
    test.assertIn(b"\nModul's activity status: 0\n", o.console)
    test.assertNotIn(b"AT+CPIN=", o.console)
    test.assertEqual(o.rows, [(1, 13, 2, 417)])


def check_puk(test, o):
    assert_dialogue(test, o, START_UP[:4], [])
    test.assertTrue(o.console.endswith(b"+CPIN: SIM PUK\r\n\r\nOK\r\nMeg kell adni a PUK-kodot\n"
                                       b"Nothing delivered: the SIM needs its PUK\n"))
    test.assertEqual(o.rows, [])


def check_wrong_pin(test, o):
    test.assertEqual(o.returncode, 100)
    assert_dialogue(test, o, START_UP + [f"AT+CPIN={WRONG_PIN}"], [])
    test.assertTrue(o.console.endswith(b"AT+CPIN=****\r\nWrong PIN code"))
    test.assertEqual(o.rows, [])


def check_wrong_pin_plain_error(test, o):
    # Without extended error reports the refusal is a plain ERROR: the SIM's state, asked once
    # more, still waits for the PIN, so the PIN was wrong.
    assert_dialogue(test, o, START_UP + [f"AT+CPIN={WRONG_PIN}", "AT+CPIN?"], [])
    test.assertTrue(o.console.endswith(b"+CPIN: SIM PIN\r\n\r\nOK\r\nWrong PIN code"))


def check_ready_sim_with_activity_1(test, o):
    # A SIM that says it is ready never gets the PIN, whatever the activity status.
    test.assertEqual(o.returncode, 0)
    test.assertNotIn("AT+CPIN=", " ".join(o.commands))
    test.assertEqual(o.rows, [(1, 13, 2, 417)])


def check_pin_not_taken(test, o):
    # No answer to the PIN within pin_timeout, and the SIM, asked again, still wants it: a
    # doubtful refusal, which leaves the PIN one more offer in a later run.
    test.assertEqual(o.returncode, 100)
    assert_dialogue(test, o, START_UP + [f"AT+CPIN={PIN}", "AT+CPIN?"], [])
    test.assertTrue(o.console.endswith(b"+CPIN: SIM PIN\r\n\r\nOK\r\nWrong PIN code"))
    test.assertEqual(o.rows, [])


# ---- No connection ----


def no_connection_check(attempt, entry, counters):
    """Ten failed connection attempts: the same commands and log entry each time, the
    analysis, and the closing command still sent."""

    def check(test, o):
        assert_dialogue(test, o, START_UP + PIN_ENTRY + attempt * 10 + [CLOSE], [])
        test.assertEqual(o.gprs_log, log_entry(entry) * 10 + analysis(*counters))
        test.assertNotIn(b"Start sending", o.console)
        assert_in_order(test, o.console, [b"Kapcsolat zarasa!\n", b"Cipclose result: "])
        test.assertEqual(o.rows, [])

    return check


# ---- Failures during the upload ----

# Echo off and answers framed by bare LF: only then can a whole answer read "ERROR". Such a
# module answers the connection command within the first read's window, so its connection
# takes longer to come up than that window.
EXACT_ANSWERS = ["--no-echo", "--line-end", "lf", "--connect-time", "4"]


def after_close(data):
    """The ways a line goes after the server closed: the module's CLOSED came with the reply
    before, so a new connection precedes the send command; or it came only in the send
    command's answer, and the new connection follows that one failed command."""
    return [CONNECT + offer(data), [cipsend(data)] + CONNECT + offer(data)]


def closing_server_check(requests):
    """The server closes after each reply: every line is delivered once, with one connection
    each and at most one failed send command, and no status query."""

    def check(test, o):
        rest = o.commands[len(START_UP + PIN_ENTRY + CONNECT):]
        rest = rest[len(commands_of(offer(requests[0]))):]
        for data in requests[1:]:
            way = next((commands_of(way) for way in after_close(data)
                        if rest[:len(commands_of(way))] == commands_of(way)), None)
            test.assertIsNotNone(way, f"not a line after a close: {rest}")
            rest = rest[len(way):]
        test.assertEqual(rest, [CLOSE])
        test.assertEqual(o.commands.count(START), len(requests))
        test.assertEqual(o.requests, b"".join(requests))
        test.assertEqual(o.server_log.count(" stored"), len(requests), o.server_log)
        test.assertNotIn("already stored", o.server_log)
        test.assertEqual(o.console.count(b"Connection lost (CLOSED): reconnecting\n"),
                         len(requests) - 1)
        test.assertEqual(o.console.count(b"A szerver valaszolt!"), len(requests))
        test.assertIsNone(o.gprs_log)

    return check


OUTAGE_CONTEXTS = 13


def check_drop_and_return(test, o):
    # The module loses the network right after the first SEND OK, and the server's reply, and
    # reports +PDP: DEACT. The next attempt reconnects before it sends, without limit: one call
    # of ten attempts fails whole while the network is away, the fourth attempt of the next
    # call gets through and the line is delivered. The outage is counted in refused context
    # commands, so it is the same at every pace. The context is shut (AT+CIPSHUT) before the
    # first context command of each connect call: after the report, and after a refusal. The
    # first refusal, a plain ERROR where error codes are on, could be a restart without a
    # word: the module's state is asked once, and tells none.
    test.assertEqual(o.returncode, 0)
    head = START_UP + PIN_ENTRY + CONNECT + [cipsend(ONE_REQUEST), ONE_REQUEST]
    tail = CONNECT + offer(ONE_REQUEST) + [CLOSE]
    commands = commands_of(head)
    test.assertEqual(o.commands[:len(commands)], commands)
    shut = "AT+CIPSHUT"
    assert_dialogue(test, o, head + [shut, CONTEXT] + STATE_ASKED + [CONTEXT] * 10 + [shut] +
                    [CONTEXT] * (OUTAGE_CONTEXTS - 11) + tail, [ONE_REQUEST] * 2)
    test.assertEqual(o.rows, [(1, 13, 2, 417)])
    failure = log_entry("\nSetting PDP context:AT+CIPCSGP=1,net\r\r\nERROR\r\n")
    test.assertEqual(o.gprs_log, failure * 10 + analysis(10, 0, 0) +
                     failure * (OUTAGE_CONTEXTS - 10))
    assert_in_order(test, o.console, [b"+PDP: DEACT", b"\nProbalkozas: 2. / 3\n",
                                      b"Connection lost (+PDP: DEACT): reconnecting\n",
                                      b"Analysis:", b"CONNECT OK", b"A szerver valaszolt!"])
    test.assertNotIn(b"1. proba", o.console)


def check_never_through(test, o):
    # Every send of the first line is answered with exactly ERROR: nine offers of three
    # attempts, each attempt followed by a new connection (a reply to an earlier request could
    # still be due on the old one), then the line is given up (and logged) and the next one
    # delivered at its first attempt.
    lost, next_line = request(13, 2, 417), request(14, 3, 418)
    attempt = [cipsend(lost), lost] + CONNECT
    dialogue = (START_UP + PIN_ENTRY + CONNECT + (attempt * 3 + [STATUS]) * 9 + offer(next_line) +
                [CLOSE])
    assert_dialogue(test, o, dialogue, [next_line])
    test.assertEqual(o.rows, [(1, 14, 3, 418)])
    test.assertEqual(o.console.count(b"\nCIPSEND status: ERROR\n"), 27)
    assert_in_order(test, o.console, [b"8. proba\n", b"9. proba\n",
                                      b"&hour=14&block_id=3&data=418\r\nsend_data jon!\n0. proba\n",
                                      b"A szerver valaszolt!"])
    test.assertEqual(o.gprs_log, log_entry("Line 1 given up after 9 offers: hour 13, block 2\n"))


def check_send_error(test, o):
    # A send status of exactly ERROR goes to the next attempt without waiting for the server,
    # on a new connection; the second attempt delivers.
    test.assertEqual(o.returncode, 0)
    dialogue = (START_UP + PIN_ENTRY + CONNECT + [cipsend(ONE_REQUEST), ONE_REQUEST] + CONNECT +
                offer(ONE_REQUEST) + [CLOSE])
    assert_dialogue(test, o, dialogue, [ONE_REQUEST])
    test.assertEqual(o.rows, [(1, 13, 2, 417)])
    assert_in_order(test, o.console, [b"\nProbalkozas: 1. / 3\n", b"\nCIPSEND status: ERROR\n",
                                      b"\nProbalkozas: 2. / 3\n", b"Szerverre varunk!\n",
                                      b"A szerver valaszolt!"])
    test.assertEqual(o.console.count(b"Szerverre varunk!"), 1)
    test.assertNotIn(b"1. proba", o.console)


def check_replies_lost(test, o):
    # The module loses the server's first three replies but keeps the connection: each attempt
    # waits out reply_timeout and rebuilds the connection, so that no late reply meets a later
    # request. The status query then finds the connection live and keeps it, and the next offer
    # delivers on it.
    test.assertEqual(o.returncode, 0)
    attempt = [cipsend(ONE_REQUEST), ONE_REQUEST] + CONNECT
    dialogue = (START_UP + PIN_ENTRY + CONNECT + attempt * 3 + [STATUS] + offer(ONE_REQUEST) +
                [CLOSE])
    assert_dialogue(test, o, dialogue, [ONE_REQUEST] * 4)
    test.assertEqual(o.rows, [(1, 13, 2, 417)])
    assert_in_order(test, o.console, [
        b"El meg a felepitett kapcsolat? Valasz: AT+CIPSTATUS\r\r\n8 CONNECT OK\r\n",
        b"1. proba\n", b"A szerver valaszolt!"])
    test.assertNotIn(b"Connection lost", o.console)


# ---- Whatever the network's timing: judged answers are collected until decided ----

TWO_LINES = b"13 2 417\n14 3 418\n"
TWO_REQUESTS = [request(13, 2, 417), request(14, 3, 418)]
REALISTIC = ["--realistic-reply"]


def assert_two_lines_through(test, o):
    """Exit code 0, and the two lines offered once each and stored; returns the dialogue
    without its closing command."""
    test.assertEqual(o.returncode, 0)
    dialogue = START_UP + PIN_ENTRY + CONNECT + offer(TWO_REQUESTS[0]) + offer(TWO_REQUESTS[1])
    assert_dialogue(test, o, dialogue + [CLOSE], TWO_REQUESTS)
    test.assertEqual(o.rows, [(1, 13, 2, 417), (1, 14, 3, 418)])
    return dialogue


def delivered_check(extra=None):
    """Both lines stored once, one request each, both shown as delivered, exit code 0, and the
    dialogue of a clean run; extra(test, o) checks what the case itself shows."""

    def check(test, o):
        assert_two_lines_through(test, o)
        test.assertEqual(o.server_log.count(" stored"), 2, o.server_log)
        test.assertNotIn("already stored", o.server_log)
        test.assertEqual(o.console.count(b"A szerver valaszolt!"), 2)
        test.assertIsNone(o.gprs_log)
        # No reply's tail in a later answer: each send command's answer is its echo and OK.
        for answer in o.console.split(b"Kapott prompt: ")[1:]:
            test.assertRegex(answer.split(b"\nSending ")[0],
                             rb"\A(AT\+CIPSEND=\d+\r)?\r\nOK\r\Z")
        if extra is not None:
            extra(test, o)

    return check


def reply_in_send_status(test, o):
    # The reply arrived inside the send status's window; it is judged there.
    test.assertIn(b"\nCIPSEND status: \r\nSEND OK\r\nHTTP/1.1 200 OK\r\n", o.console)
    assert_in_order(test, o.console, [b"\nA szerver valasza: HTTP/1.1 200 OK\r\n",
                                      b"A szerver valaszolt!"] * 2)


# Where the console of one attempt at an answer begins: a progress line's seconds start anew.
ANSWER_STARTS = {"the connection": b"AT+CIPSTART=", "the send status": b"\nSending ",
                 "the server's reply": b"\nSending "}


def waited_for(what):
    """The answer was waited for beyond its first window: its progress lines are byte-exact,
    each at least 5 s after the one before of the same attempt."""
    line = re.compile(rb"Waiting for " + re.escape(what.encode()) + rb" \((\d+) s\)\n")

    def extra(test, o):
        attempts = o.console.split(ANSWER_STARTS[what])[1:]
        waits = [[int(seconds) for seconds in line.findall(attempt)] for attempt in attempts]
        test.assertTrue(any(waits), o.console[-3000:])
        for seconds in waits:
            test.assertTrue(all(b - a >= 5 for a, b in zip(seconds, seconds[1:])), seconds)

    return extra


def connection_shown_whole(test, o):
    # CONNECT OK comes at once, so the first window ends in its middle (with the echo, its
    # 50 bytes run out there): the line is judged and shown whole all the same.
    test.assertIn(b"\nCONNECTION STATUS: \r\nCONNECT OK\r\n", o.console)


def connected_in_first_window(test, o):
    # Without the echo CONNECT OK comes within the command's own window: the status read is
    # skipped, and the deciding line is shown.
    test.assertIn(b"\nAT+CIPSTART:\r\nOK\r\n\r\nCONNECT OK\r\n"
                  b"CONNECTION STATUS: \r\nCONNECT OK\r\nStart sending", o.console)


# (name, simulator options, server options, about how long, extra check)
DELIVERY_CASES = [
    ("reply_latency_0", ["--latency", "0"], [], 45, reply_in_send_status),
    ("reply_latency_0_1", ["--latency", "0.1"], [], 45, None),
    ("reply_latency_8", ["--latency", "8"], [], 60, waited_for("the server's reply")),
    ("realistic_reply_latency_0", ["--latency", "0"], REALISTIC, 45, None),
    ("realistic_reply_latency_1", ["--latency", "1"], REALISTIC, 45, None),
    ("connect_time_0_2", ["--connect-time", "0.2"], [], 45, connection_shown_whole),
    ("connect_time_0_2_no_echo", ["--connect-time", "0.2", "--no-echo"], [], 40,
     connected_in_first_window),
    ("connect_time_8", ["--connect-time", "8"], [], 55, waited_for("the connection")),
]

WRONG_PASSWORD = "wrongpw1"
REFUSED = request(13, 2, 417, password=WRONG_PASSWORD)


def three_requests_sent(records):
    return station.tcp_sent(records).count(b"POST ") >= 3


def second_send_command(records):
    return station.commands(records).count(cipsend(ONE_REQUEST)) >= 2


def refused_check(extra=None):
    """A refused line: never shown as delivered, nothing stored; the 403 is taken at its word,
    so the line is given up at its one request and the run stops with exit code 7."""

    def check(test, o):
        assert_dialogue(test, o, START_UP + PIN_ENTRY + CONNECT + offer(REFUSED) + [CLOSE],
                        [REFUSED])
        test.assertEqual(o.rows, [])
        test.assertNotIn(b"A szerver valaszolt!", o.console)
        judged = o.console.split(b"\nA szerver valasza: ")[1]
        test.assertTrue(judged.startswith(b"HTTP/1.1 403 Forbidden\r"), judged[:200])
        if extra is not None:
            extra(test, o)

    return check


def cookie_not_credited(test, o):
    test.assertIn(b"Set-Cookie: TOKEN=", station.stream(o.records, "out"))


def check_late_send_ok_no_reply(test, o):
    # The first reply is lost after a late SEND OK: the "OK" of "SEND OK" credits nothing, the
    # reply is waited for until reply_timeout, the connection is rebuilt, and the next attempt
    # delivers (the server had stored the line from the first request).
    test.assertEqual(o.returncode, 0)
    dialogue = (START_UP + PIN_ENTRY + CONNECT + [cipsend(ONE_REQUEST), ONE_REQUEST] +
                CONNECT + offer(ONE_REQUEST) + [CLOSE])
    assert_dialogue(test, o, dialogue, [ONE_REQUEST] * 2)
    test.assertEqual(o.rows, [(1, 13, 2, 417)])
    test.assertIn("data=417 already stored", o.server_log)
    test.assertEqual(o.console.count(b"A szerver valaszolt!"), 1)
    assert_in_order(test, o.console, [b"Waiting for the send status (", b"SEND OK",
                                      b"Waiting for the server's reply (",
                                      b"\nA szerver valasza: \n", b"AT+CIPCSGP=1,net",
                                      b"\nProbalkozas: 2. / 3\n", b"A szerver valaszolt!"])
    # Its windows end about 3 s apart up to reply_timeout; progress lines come 5 s apart.
    waited_for("the server's reply")(test, o)


def check_closed_without_reply(test, o):
    # The server closes without a reply: CLOSED decides at once, without waiting for the
    # deadline, and the next attempt makes a new connection before it sends.
    test.assertTrue(o.program.stopped)
    expected = START_UP + PIN_ENTRY + (CONNECT + [cipsend(ONE_REQUEST)]) * 2
    test.assertEqual(o.commands[:len(expected)], expected)
    test.assertIn(b"\nA szerver valasza: \r\nCLOSED\r\n", o.console)
    test.assertIn(b"Connection lost (CLOSED): reconnecting\n", o.console)
    test.assertNotIn(b"Waiting for the server's reply", o.console)
    test.assertNotIn(b"A szerver valaszolt!", o.console)


def check_reply_deadline(test, o):
    # reply_timeout = 2 with replies 8 s late: each attempt fails once its first reply window
    # is over, the connection is rebuilt before the next attempt, and no late reply is ever
    # credited to a later request.
    test.assertTrue(o.program.stopped)
    attempt = [cipsend(ONE_REQUEST), ONE_REQUEST]
    expected = START_UP + PIN_ENTRY + CONNECT + (attempt + CONNECT) * 2 + attempt
    test.assertEqual(o.commands[:len(commands_of(expected))], commands_of(expected))
    test.assertEqual(o.rows, [(1, 13, 2, 417)])
    test.assertNotIn(b"A szerver valaszolt!", o.console)
    test.assertNotIn(b"Waiting for the server's reply", o.console)
    test.assertEqual(o.console.count(b"\nA szerver valasza: \n"), 2)


NOT_OURS_PASSWORD = "notours9"
NOT_OURS = request(13, 2, 417, password=NOT_OURS_PASSWORD)


# A 403 status line, whatever reason phrase the server gives it: HTTP leaves that to the server.
REFUSAL = re.compile(rb"HTTP/1\.[0-9] 403 ")


STOPPED_BY_403 = ("The server refused the request (403): check password and station_id in "
                  "uploader.ini")


def assert_given_up(test, o):
    """The line with a password the server does not know: one request, nothing stored, the line
    given up and the run stopped, with the reason on the console and in "gprs.log"."""
    test.assertEqual(o.commands.count(cipsend(NOT_OURS)), 1)
    test.assertEqual(o.rows, [])
    test.assertRegex(o.console, REFUSAL)
    test.assertIn(f"Error: {STOPPED_BY_403}\n".encode(), o.console)
    test.assertEqual(o.gprs_log, log_entry(STOPPED_BY_403 + "\n") + log_entry(
        "Line 1 given up after 1 offer: hour 13, block 2; the server answered 403\n"))


def check_refused(test, o):
    # The reply is "403 Forbidden": the same request would be refused again, so it costs one
    # request, not 27, and no status query.
    assert_dialogue(test, o, START_UP + PIN_ENTRY + CONNECT + offer(NOT_OURS) + [CLOSE],
                    [NOT_OURS])
    assert_given_up(test, o)


def check_reconnect_limit(test, o):
    # The network goes away for good after the first SEND OK: the next attempt reconnects, two
    # connect calls of ten attempts fail, the run stops there and still closes.
    test.assertEqual(o.commands[-1], CLOSE)
    test.assertEqual(o.commands.count(CONTEXT), 1 + 2 * 10)
    test.assertEqual(o.rows, [(1, 13, 2, 417)])  # stored, but its reply was lost
    failure = log_entry("\nSetting PDP context:AT+CIPCSGP=1,net\r\r\nERROR\r\n")
    test.assertEqual(o.gprs_log, (failure * 10 + analysis(10, 0, 0)) * 2 + log_entry(
        "Reconnection given up after 2 failed connections: the run stops\n") + log_entry(
        "Line 1 given up after 1 offer: hour 13, block 2\n"))
    test.assertIn(b"Connection lost (+PDP: DEACT): reconnecting\n", o.console)


def check_port_gone(test, o):
    # The module is unplugged right after the first SEND OK: the run stops at the next
    # decision instead of reconnecting for ever, and the second line is never read.
    test.assertTrue(station.events(o.records, "unplugged"))
    test.assertEqual(o.requests, ONE_REQUEST)
    test.assertEqual(o.gprs_log, log_entry("The serial port's device is gone: the run stops\n") +
                     log_entry("Line 1 given up after 1 offer: hour 13, block 2\n"))
    test.assertNotIn(b"1. proba", o.console)


# ---- Files ----


def check_empty_file(test, o):
    test.assertEqual(o.returncode, 0)
    assert_dialogue(test, o, START_UP + PIN_ENTRY + CONNECT + [CLOSE], [])
    assert_in_order(test, o.console, [b"Start sending tosend.txt\n", b"Kapcsolat zarasa!\n"])
    test.assertIsNone(o.gprs_log)


MISSING_FILE = b"Nem tudom megnyitni a kuldendo adatok fajljat!\n"


def check_missing_file(test, o, cause=rb"cannot be opened \([^)\r\n]+\)"):
    """The file cannot be used: found before the port is opened, so no call is made. Its
    message, then a line naming the file's full path (a Windows path under wine) and the cause,
    on the console and in "gprs.log", both in runs.log; then the key-press wait."""
    test.assertEqual(o.returncode, 255)
    test.assertEqual(o.commands, [])
    cause_line = rb"(/|[A-Z]:\\)[^\r\n]*tosend\.txt: " + cause
    test.assertRegex(o.console, rb"\A" + re.escape(b"Error: " + MISSING_FILE) + b"Error: " +
                     cause_line + rb"\nPress any key")
    test.assertRegex(o.gprs_log, rb"\A" + re.escape(log_entry(MISSING_FILE.decode())) +
                     b"Error: " + cause_line + rb"\r\n\Z")
    test.assertRegex(o.runs_log, re.escape(MISSING_FILE.rstrip(b"\n")) + b" " + cause_line +
                     rb" \(exit code -1, ")


def gprs_log_directory(folder):
    os.mkdir(Path(folder) / "gprs.log")


def check_unwritable_log(test, o):
    test.assertEqual(o.returncode, 255)
    assert_dialogue(test, o, START_UP + PIN_ENTRY + [CONTEXT], [])
    test.assertIn(b"Error: \nSetting PDP context:AT+CIPCSGP=1,net\r\r\nERROR\r\n"
                  b"Nemtudok logolni!\nPress any key", o.console)


def check_unwritable_log_connected(test, o):
    # The log fails at the first failure after the connection was lost: that connection is
    # still closed, before the key-press wait.
    test.assertEqual(o.returncode, 255)
    test.assertEqual(o.commands[-2:], [CONTEXT, CLOSE])
    test.assertEqual(o.commands.count(CLOSE), 1)
    test.assertEqual(o.requests, ONE_REQUEST)
    assert_in_order(test, o.console, [b"Nemtudok logolni!\n", b"Kapcsolat zarasa!\n",
                                      b"Press any key"])
    test.assertRegex(o.runs_log or b"", rb": Nemtudok logolni! \(exit code -1, ")


MALFORMED = b"13\t2\t418\n\n14 3\n   \n15 4 419\r\n"


def check_malformed_lines(test, o):
    # Lines of only spaces and tabs are no lines: not counted, not reported.
    test.assertEqual(o.returncode, 8)
    delivered = [request(13, 2, 418), request(15, 4, 419)]
    dialogue = START_UP + PIN_ENTRY + CONNECT + offer(delivered[0]) + offer(delivered[1])
    assert_dialogue(test, o, dialogue + [CLOSE], delivered)
    test.assertEqual(o.rows, [(1, 13, 2, 418), (1, 15, 4, 419)])
    assert_in_order(test, o.console, [
        b"A szerver valaszolt!\nLine 3 of tosend.txt skipped: fewer than three fields\n",
        b"&hour=15&block_id=4&data=419\r\n", b"A szerver valaszolt!"])
    test.assertEqual(o.console.count(b" skipped: "), 1)


# Lines that are not three integers are skipped, never uploaded as made-up values: a byte order
# mark before the first, a value beyond the int range, words and exponents, and a line longer
# than 4 KiB whose tail would look like a line of its own.
LONG_LINE = b"17 2 500 " + b"0 " * 2100 + b"9 9 9"
ODD_LINES = (b"\xef\xbb\xbf13 2 417\n13 2 99999999999\n13 2 x\n23 5 1e3\n" + LONG_LINE +
             b"\n14 3 418\n")
ODD_SKIPS = [b"\nLine 2 of tosend.txt skipped: field 3 is out of range\n",
             b"\nLine 3 of tosend.txt skipped: field 3 is not a whole number\n",
             b"\nLine 4 of tosend.txt skipped: field 3 is not a whole number\n",
             b"\nLine 5 of tosend.txt skipped: longer than 4096 characters\n"]


def check_odd_lines(test, o):
    test.assertEqual(o.returncode, 8)
    delivered = [request(13, 2, 417), request(14, 3, 418)]
    dialogue = START_UP + PIN_ENTRY + CONNECT + offer(delivered[0]) + offer(delivered[1])
    assert_dialogue(test, o, dialogue + [CLOSE], delivered)
    test.assertEqual(o.rows, [(1, 13, 2, 417), (1, 14, 3, 418)])
    assert_in_order(test, o.console, [b"A szerver valaszolt!"] + ODD_SKIPS +
                    [b"&hour=14&block_id=3&data=418\r\n", b"A szerver valaszolt!"])


def check_skipped_only(test, o):
    assert_dialogue(test, o, START_UP + PIN_ENTRY + CONNECT + [CLOSE], [])
    test.assertEqual(o.rows, [])
    test.assertIsNone(o.gprs_log)


def tosend_directory(folder):
    os.mkdir(Path(folder) / "tosend.txt")


def check_unreadable_file(test, o):
    # A folder of that name is no file to read, not an empty one.
    check_missing_file(test, o, b"is not a regular file")


# ---- Noise ----

# Random bytes, NULs and high bytes around the answers, an unsolicited RING between SEND OK
# and the server's reply and a new-message report behind the maker's answer. The reply comes
# early enough that its "OK" still falls into the first reply window.
NOISE = ["--noise", "random:120:before:CBC", "--noise", "nul:3", "--noise", "high:4:after",
         "--noise", "ring:1:after:DATA", "--noise", "cmti:1:after:CGMI", "--latency", "2.5"]


def check_noise(test, o):
    test.assertEqual(o.returncode, 0)
    dialogue = START_UP + PIN_ENTRY + CONNECT + offer(ONE_REQUEST) + [CLOSE]
    assert_dialogue(test, o, dialogue, [ONE_REQUEST])
    test.assertEqual(o.rows, [(1, 13, 2, 417)])
    first_write = next(r["t"] for r in o.records if r["dir"] == "in")
    last_answer = max(r["t"] for r in o.records if r["dir"] == "out")
    bound = window_bound(dialogue)
    # Loose: the run from its first write may not outlast all its windows and waits.
    test.assertLess(last_answer - first_write, bound)
    test.assertLess(o.program.seconds, bound + 5, f"bound {bound:.1f} s")


# 600 random bytes right after the first command's answer: they are read as what waits before
# the next command, so every later answer still belongs to its own command, and the PIN is
# entered.
BURST = ["--noise", "random:600:after:CBC"]


def burst_read_first(test, o):
    test.assertIn(b"Received before the command: ", o.console)


# ---- The serial line ----

# A line left at the kernel's defaults, as a real serial port starts (software flow control
# on), and an XOFF byte in the battery answer: the uploader's own set-up makes the line raw,
# so the byte is data and no later write stalls.
COOKED = ["--cooked", "--noise", "xoff:1:after:CBC"]


def check_cooked_line(test, o):
    test.assertEqual(o.returncode, 0)
    assert_dialogue(test, o, START_UP + PIN_ENTRY + CONNECT + offer(ONE_REQUEST) + [CLOSE],
                    [ONE_REQUEST])
    test.assertEqual(o.rows, [(1, 13, 2, 417)])
    test.assertIn(b"+CBC: 0,85,4100\r\n\r\nOK\r\n\x13", o.console)
    test.assertNotIn(b"Sikertelen", o.console)


# ---- Secrets ----

# The module echoes the data bytes too, so every request comes back split across read
# windows, and its pieces turn up behind any label.
ECHO_PASSWORDS = {3: "q7z", 8: "Zq8wvNp3", 13: "Zq8&vN=p3x!Lm"}


def pieces(text, length=4):
    return {text[start:start + length] for start in range(len(text) - length + 1)}


def check_echoed_secrets(test, o):
    # The whole PIN and password are checked for every scenario; here also every piece of 4
    # characters of the password as it is sent (percent-encoded) and as typed.
    encoded = quote(o.password, safe="-._~")
    for piece in sorted(pieces(o.password) | pieces(encoded)):
        test.assertNotIn(piece.encode(), o.console, f"a piece of the password: {piece!r}")
    test.assertIn(b"Kapott prompt: ", o.console)
    test.assertIn(b"\nCIPSEND status: ", o.console)


def echoed_secrets_scenario(length):
    return Scenario(f"secrets_echo_data_{length}", check_echoed_secrets, 40, ONE_LINE,
                    sim=["--echo-data"], password=ECHO_PASSWORDS[length])


# ---- SMS ----

DESTINATION = '"+36301234567"'
MESSAGE = "Station 1: battery low"


def check_sms(test, o):
    # No echo, prompt CR LF "> ": the third byte is the prompt, the space opens the status.
    test.assertEqual(o.returncode, 0)
    test.assertEqual(o.commands, [f"AT+CMGS={DESTINATION}"])
    test.assertEqual(o.written, f"AT+CMGS={DESTINATION}\r{MESSAGE}\x1a".encode())
    test.assertEqual(station.messages(o.records), [("+36301234567", MESSAGE)])
    assert_in_order(test, o.console, [
        f"Szam:AT+CMGS={DESTINATION}\r\n".encode(), b"Kapott prompt:>\n",
        f"Uzenet:{MESSAGE}\x1a\n".encode(),
        b"SMS status: \r\n+CMGS: 1\r\n\r\nOK\r\n", b"SMS status2:\n"])


def check_sms_silent(test, o):
    # Nothing arrives: the prompt shown is a space, both status texts are empty.
    test.assertEqual(o.returncode, 0)
    test.assertEqual(o.written, f"AT+CMGS={DESTINATION}\r{MESSAGE}\x1a".encode())
    test.assertEqual(station.messages(o.records), [])
    test.assertTrue(o.console.endswith(
        f"Kapott prompt: \nUzenet:{MESSAGE}\x1a\n{MESSAGE}\x1a\n".encode() +
        b"SMS status:\nSMS status2:\n"))


SMS_ARGS = ["{port}", DESTINATION, MESSAGE]


# ---- Fast reads ----


def in_fast_mode(scenario, seconds):
    """The scenario with read_mode = fast: its check holds unchanged, so the commands, the
    rows, "gprs.log" and the exit code are those of the default mode."""
    return dataclasses.replace(scenario, name=f"{scenario.name}_fast", seconds=seconds,
                               ini={**scenario.ini, "read_mode": "fast"})


def delivered(count, lines, given_up=0, skipped=0, not_sent=0):
    """The summary line of a run that reached the upload; the lines it did not reach are not
    sent; when lines were skipped and every other line delivered, it says that the skipped ones
    were not (exit code 8)."""
    summary = f"Delivered {count} of {lines} lines; {given_up} given up; {skipped} skipped"
    if not_sent:
        summary += f"; {not_sent} not sent"
    if skipped and count + skipped == lines:
        summary += "; the skipped lines were not delivered"
    return summary


NO_CONNECTION = (7, "Nothing delivered: no connection to 127.0.0.1:80")


# ---- Stopped by a signal or the run's time limit ----

INTERRUPTED = (7, "Stopped: interrupted")
# The server's replies never come and the uploader would wait for each for 10 minutes: only a
# stop ends the first line's offer.
NO_REPLY = dict(sim=["--lose-reply", "all"], ini={"reply_timeout": 600})


def request_sent(records):
    return station.tcp_sent(records).endswith(ONE_REQUEST)


def check_stopped_waiting_for_reply(test, o):
    # The wait for the reply ends, the connection is closed, the second line is never read.
    dialogue = START_UP + PIN_ENTRY + CONNECT + offer(ONE_REQUEST) + [CLOSE]
    assert_dialogue(test, o, dialogue, [ONE_REQUEST])
    test.assertEqual(o.rows, [(1, 13, 2, 417)])
    test.assertIsNone(o.gprs_log)
    assert_in_order(test, o.console, [b"Kapcsolat zarasa!\n", b"Cipclose result: "])


def stopped_by_signal(name, number, read_mode, seconds):
    return Scenario(f"stop_{name}_waiting_for_reply", check_stopped_waiting_for_reply, seconds,
                    TWO_LINES, sim=NO_REPLY["sim"], ini={**NO_REPLY["ini"], "read_mode": read_mode},
                    interrupt=Interrupt(request_sent, (number,)), ends=INTERRUPTED)


def context_sent(records):
    return CONTEXT in station.commands(records)


def check_stopped_before_connection(test, o):
    # No connection was made: nothing to close.
    test.assertNotIn(CLOSE, o.commands)
    test.assertEqual(o.commands[:len(START_UP + PIN_ENTRY)], START_UP + PIN_ENTRY)
    test.assertEqual(set(o.commands[len(START_UP + PIN_ENTRY):]), {CONTEXT})


def check_second_signal(test, o):
    # Held stopped while two signals came: the second ends the process at once, before it
    # closes or records anything.
    test.assertIn(o.returncode, (-signal.SIGINT, -signal.SIGTERM))
    test.assertNotIn(CLOSE, o.commands)
    test.assertIsNone(o.runs_log)


def check_time_limit(test, o):
    # The network stays away after the first send; the reconnection loop, without a limit of
    # its own, is ended by the run's time limit, and the connection made is closed.
    test.assertEqual(o.requests, ONE_REQUEST)
    test.assertGreater(o.commands.count(CONTEXT), 2)
    test.assertEqual(o.commands[-1], CLOSE)
    test.assertEqual(o.commands.count(CLOSE), 1)


# ---- A module in any state ----

# Each row is a state a real module may be found in, or a way it may answer; every row runs in
# both read modes. A delivered row stores each line once and ends with exit code 0; a refused
# row (the server's 403 behind the module's own lines) is never counted as delivered: the 403 is
# taken at its word, so the run ends at the one request with exit code 7.

def delivered_once(extra=None, first_twice=False):
    """Both lines stored once and shown as delivered, the connection closed, exit code 0; with
    first_twice the first line may be stored twice, where the module hid whether the server got
    it."""

    def check(test, o):
        test.assertEqual(o.returncode, 0)
        rows = [(1, 13, 2, 417), (1, 14, 3, 418)]
        test.assertIn(o.rows, [rows, rows[:1] + rows] if first_twice else [rows])
        test.assertEqual(o.console.count(b"A szerver valaszolt!"), 2)
        test.assertEqual(o.commands[-1], CLOSE)
        if extra is not None:
            extra(test, o)

    return check


def refused_not_counted(test, o):
    test.assertEqual(o.requests, REFUSED)
    test.assertEqual(o.rows, [])
    test.assertIn(b"HTTP/1.1 403 ", o.console)
    test.assertNotIn(b"A szerver valaszolt!", o.console)


def each_request_once(test, o):
    test.assertEqual(o.requests, b"".join(TWO_REQUESTS))


def kept_connection_closed(test, o):
    # ALREADY CONNECT: the kept connection is closed and a new one made before any request.
    start = o.commands.index(START)
    test.assertEqual(o.commands[start:start + 3], [START, CLOSE, START])
    each_request_once(test, o)


def closed_and_made_anew(test, o):
    # The first reply is lost on a connection the module keeps: its ALREADY CONNECT leads to
    # the close of that connection and a new one, on which the line is delivered.
    test.assertIn([START, CLOSE, START], [o.commands[i:i + 3] for i in range(len(o.commands))])


def shut_once(test, o):
    test.assertEqual(o.commands.count("AT+CIPSHUT"), 1)
    shut = o.commands.index("AT+CIPSHUT")
    test.assertEqual(o.commands[shut + 1], CONTEXT)


def started_again(test, o):
    # The module restarted after the first SEND OK: the start-up and the PIN again, then the
    # connection, then the line.
    test.assertEqual(o.commands[:len(START_UP + PIN_ENTRY)], START_UP + PIN_ENTRY)
    again = o.commands[len(START_UP + PIN_ENTRY):]
    test.assertIn(START_UP + PIN_ENTRY, [again[i:i + len(START_UP + PIN_ENTRY)]
                                         for i in range(len(again))])
    test.assertIn(b"The module restarted: starting it up again\n", o.console)


def started_again_at_attach(test, o):
    # The restart came during the first connection: the start-up and the PIN again at once,
    # before the next connection command.
    first = START_UP + PIN_ENTRY + CONNECT
    test.assertEqual(o.commands[:2 * len(first)], first + first)
    test.assertIn(b"The module restarted: starting it up again\n", o.console)


def started_again_unannounced(test, o):
    # Nothing announced the restart: the module's state, asked after a sign of it, told.
    started_again(test, o)
    test.assertIn(b"The module may have restarted: asking its state\n", o.console)
    test.assertEqual(o.commands.count("AT+CMEE?"), 1)


def sim_waited_for(test, o):
    # The busy SIM was waited for (and asked again) until its own report, cut in two, named its
    # state; then the PIN, once.
    assert_in_order(test, o.console, [b"+CME ERROR: 14\r\n", b"\nPIN state = +CPIN: SIM PIN\n"])
    pin_entered(test, o)


def attach_waited_for(test, o):
    # The first connection commands were refused while the network was attaching.
    test.assertGreaterEqual(o.commands.count(START), 2)
    test.assertEqual(o.commands.count(CONTEXT), o.commands.count(START))
    pin_entered(test, o)


def manual_receive_turned_off(test, o):
    test.assertEqual(o.commands[:len(START_UP + PIN_ENTRY)], START_UP + PIN_ENTRY)
    test.assertNotIn(b"+CIPRXGET: 1", o.console)
    each_request_once(test, o)


def prompt_taken(test, o):
    # A module that knows neither the data prompt's setting nor the manual receive refuses
    # both; its prompt stays on, and is taken as ready for data.
    test.assertEqual(o.commands[len(START_UP):len(START_UP + MODES)], MODES)
    test.assertIn(b"> \nSending ", o.console)
    test.assertNotIn(b"\x1b", o.written)


def pin_entered(test, o):
    test.assertEqual(o.commands.count(f"AT+CPIN={PIN}"), 1)


MODULE_STATES = [
    # (name, simulator options, settings, about how long, outcome)
    ("ipd_refused", ["--ipd"], {"password": WRONG_PASSWORD}, 40, None),
    ("ipd", ["--ipd"], {}, 45, delivered_once()),
    ("recv_from_refused", ["--recv-from"], {"password": WRONG_PASSWORD}, 40, None),
    ("recv_from", ["--recv-from"], {}, 45, delivered_once()),
    ("unlisted_line_refused", ["--unsolicited", "Call Ready"], {"password": WRONG_PASSWORD}, 40,
     None),
    ("unlisted_line", ["--unsolicited", "UNDER-VOLTAGE WARNNING"], {}, 45, delivered_once()),
    ("already_connect", ["--already-connect", "--lose-reply", "1", "--latency", "1"],
     {"reply_timeout": 2}, 50,
     delivered_once(closed_and_made_anew)),
    ("deactivated_needs_shut", ["--drop-after", "1", "--drop-needs-shut",
                                "--drop-for-contexts", "2"], {}, 70, delivered_once(shut_once)),
    ("restarted", ["--restart-after", "1"], {}, 90, delivered_once(started_again)),
    ("prompt_on_without_pin", ["--sim", "ready", "--unknown", "CIPSPRT", "--unknown", "CIPRXGET"],
     {}, 45, delivered_once(prompt_taken)),
    ("slow_pin", ["--pin-delay", "3.3"], {}, 50, delivered_once(pin_entered)),
    ("pin_wanted_with_activity_0", ["--cpas", "0"], {}, 45, delivered_once(pin_entered)),
    ("kept_connection", ["--kept-connection"], {}, 45, delivered_once(kept_connection_closed)),
    ("kept_connection_error", ["--kept-connection", "--already-connect", "error"], {}, 45,
     delivered_once(kept_connection_closed)),
    ("reply_before_send_ok", ["--reply-before-send-ok"], {}, 45,
     delivered_once(each_request_once)),
    # Restarts, a busy SIM and a network still attaching: the module as stations meet it.
    ("restart_at_attach", ["--restart-at-attach", "1"], {}, 70,
     delivered_once(started_again_at_attach)),
    ("sim_busy", ["--sim-busy", "4", "--report-gap", "3"], {}, 50, delivered_once(sim_waited_for)),
    ("not_yet_attached", ["--attach-time", "25"], {}, 60, delivered_once(attach_waited_for)),
    ("restart_unannounced", ["--silent-restart-after", "1"], {}, 100,
     delivered_once(started_again_unannounced, first_twice=True)),
    ("manual_receive_left_on", ["--manual-receive"], {}, 45,
     delivered_once(manual_receive_turned_off)),
]


def module_state_scenario(name, sim, ini, seconds, outcome):
    if outcome is None:
        return Scenario(f"state_{name}", refused_not_counted, seconds, ONE_LINE, sim=sim, ini=ini,
                        ends=REFUSED_ENDS)
    return Scenario(f"state_{name}", outcome, seconds, TWO_LINES, sim=sim, ini=ini,
                    ends=(0, delivered(2, 2)))


# ---- Against Apache with process.php ----

# Requests of three lengths, so that each line's send commands can be told apart.
APACHE_LINES = [(13, 2, 417), (14, 3, 4180), (15, 4, 41900)]
APACHE_TOSEND = "".join(f"{h} {b} {d}\n" for h, b, d in APACHE_LINES).encode()
STORED = "200 POST /gsm/process.php HTTP/1.1"


def check_apache_delivery(test, o):
    # Apache closes a connection after 5 s without a request, which may be shorter than the
    # uploader's pause between two lines: such a line pays one failed send for the close, and
    # one new connection.
    test.assertEqual(o.rows, [(1, *line) for line in APACHE_LINES])
    test.assertLessEqual(o.commands.count(START), len(APACHE_LINES))
    test.assertEqual(o.server_log.splitlines(), [STORED] * len(APACHE_LINES), "requests")
    test.assertEqual(o.console.count(b"A szerver valaszolt!"), len(APACHE_LINES))
    for line in APACHE_LINES:
        test.assertIn(o.commands.count(cipsend(request(*line))), (1, 2), f"sends of {line}")


def check_apache_refused(test, o):
    # One whole request goes out, and its reply is process.php's 403 (its 429 would come only
    # after ten refused passwords).
    assert_given_up(test, o)
    test.assertEqual(o.requests, NOT_OURS)
    test.assertEqual(len(REFUSAL.findall(station.stream(o.records, "tcp-in"))), 1)
    test.assertEqual(o.server_log.splitlines(), ["403 POST /gsm/process.php HTTP/1.1"])


REFUSED_ENDS = (7, delivered(0, 1, given_up=1) + ". " + STOPPED_BY_403)

SCENARIOS = {s.name: s for s in [
    Scenario("happy_path", check_happy_path, 50, HAPPY_LINES, ends=(0, delivered(3, 3))),
    Scenario("start_status_ready", check_status_ready, 30, ONE_LINE,
             sim=["--sim", "ready", "--prompt", "off"], ends=(0, delivered(1, 1))),
    Scenario("start_puk", check_puk, 15, ONE_LINE, sim=["--sim", "puk"],
             ends=(7, "Nothing delivered: the SIM needs its PUK")),
    Scenario("start_wrong_pin", check_wrong_pin, 20, ONE_LINE, ini={"pin": WRONG_PIN}),
    Scenario("start_wrong_pin_plain_error", check_wrong_pin_plain_error, 25, ONE_LINE,
             sim=["--cmee", "0"], ini={"pin": WRONG_PIN}),
    Scenario("start_ready_with_activity_1", check_ready_sim_with_activity_1, 30, ONE_LINE,
             sim=["--sim", "ready", "--cpas", "1", "--prompt", "off"],
             ends=(0, delivered(1, 1))),
    Scenario("start_pin_not_taken", check_pin_not_taken, 30, ONE_LINE,
             sim=["--pin-delay", "12"], ini={"pin_timeout": 3}),
    Scenario("no_connection_context", no_connection_check(
        [CONTEXT], "\nSetting PDP context:AT+CIPCSGP=1,net\r\r\nERROR\r\n", (10, 0, 0)),
        40, ONE_LINE, sim=["--reject-context"], ends=NO_CONNECTION),
    Scenario("no_connection_command", no_connection_check(
        CONNECT, f"Connection command format: {START}\r\r\nERROR\r\n", (0, 0, 10)),
        45, ONE_LINE, sim=["--reject-start"], ends=NO_CONNECTION),
    Scenario("no_connection_connect_fail", no_connection_check(
        CONNECT, "Connection status: \r\nCONNECT FAIL\r\n", (0, 10, 0)),
        70, ONE_LINE, sim=["--connect-fail"], ends=NO_CONNECTION),
    Scenario("upload_server_closes", closing_server_check(TWO_REQUESTS), 60, TWO_LINES,
             sim=EXACT_ANSWERS + ["--status-error"], server=["--close-after", "1"],
             ends=(0, delivered(2, 2))),
    Scenario("upload_server_closes_each_reply", closing_server_check(HAPPY_REQUESTS), 60,
             HAPPY_LINES, server=["--close-after", "1"], ends=(0, delivered(3, 3))),
    Scenario("upload_drop_and_return", check_drop_and_return, 95, ONE_LINE,
             sim=["--drop-after", "1", "--drop-for-contexts", str(OUTAGE_CONTEXTS)],
             ends=(0, delivered(1, 1))),
    Scenario("upload_never_through", check_never_through, 440, b"13 2 417\n14 3 418\n",
             sim=EXACT_ANSWERS + ["--send-error", "27"], ends=(7, delivered(1, 2, given_up=1))),
    Scenario("upload_refused", check_refused, 15, ONE_LINE,
             ini={"password": NOT_OURS_PASSWORD, "read_mode": "fast"}, ends=REFUSED_ENDS),
    Scenario("upload_reconnect_limit", check_reconnect_limit, 90, ONE_LINE,
             sim=["--drop-after", "1", "--drop-for", "900"], ini={"reconnect_limit": "2"},
             ends=(7, delivered(0, 1, given_up=1))),
    Scenario("upload_port_gone", check_port_gone, 30, b"13 2 417\n14 3 418\n",
             sim=["--unplug-after", "1"], ends=(7, delivered(0, 2, given_up=1, not_sent=1))),
    Scenario("upload_replies_lost", check_replies_lost, 75, ONE_LINE,
             sim=["--lose-reply", "1", "--lose-reply", "2", "--lose-reply", "3"],
             ini={"reply_timeout": 2}, ends=(0, delivered(1, 1))),
    Scenario("upload_send_error", check_send_error, 50, ONE_LINE,
             sim=EXACT_ANSWERS + ["--send-error", "1"], ends=(0, delivered(1, 1))),
    Scenario("judged_late_send_ok_403", refused_check(waited_for("the send status")), 40,
             ONE_LINE, sim=["--send-ok-delay", "3.3"], ini={"password": WRONG_PASSWORD},
             ends=REFUSED_ENDS),
    Scenario("judged_late_send_ok_no_reply", check_late_send_ok_no_reply, 70, ONE_LINE,
             sim=["--send-ok-delay", "3.3", "--lose-reply", "1"]),
    Scenario("judged_refused_403", refused_check(), 35, ONE_LINE,
             ini={"password": WRONG_PASSWORD}, ends=REFUSED_ENDS),
    Scenario("judged_refused_with_token", refused_check(cookie_not_credited), 40, ONE_LINE,
             server=REALISTIC, ini={"password": WRONG_PASSWORD}, ends=REFUSED_ENDS),
    Scenario("judged_closed_without_reply", check_closed_without_reply, 40, ONE_LINE,
             sim=["--lose-reply", "1", "--latency", "1"], server=["--close-after", "1"],
             stop_when=second_send_command),
    Scenario("judged_reply_deadline", check_reply_deadline, 60, ONE_LINE,
             sim=["--latency", "8"], ini={"reply_timeout": 2}, stop_when=three_requests_sent),
    # The realistic reply is decided after reply_timeout (2 s: the send status's window) and
    # outgrows the two windows that follow: it is read to its end all the same.
    Scenario("judged_reply_read_to_its_end", delivered_check(), 40, TWO_LINES,
             sim=["--latency", "3.5"], server=REALISTIC, ini={"reply_timeout": 2}),
    Scenario("file_empty", check_empty_file, 25, b"", ends=(0, delivered(0, 0))),
    Scenario("file_missing", check_missing_file, 25, None),
    Scenario("file_log_unwritable", check_unwritable_log, 20, ONE_LINE,
             sim=["--reject-context", "1"], prepare=gprs_log_directory),
    Scenario("file_log_unwritable_connected", check_unwritable_log_connected, 30, ONE_LINE,
             sim=["--drop-after", "1", "--drop-for", "900"], ini={"read_mode": "fast"},
             prepare=gprs_log_directory),
    Scenario("file_malformed_lines", check_malformed_lines, 40, MALFORMED,
             ends=(8, delivered(2, 3, skipped=1))),
    Scenario("file_skipped_only", check_skipped_only, 25, b"13 2\nx y z\n\n",
             ends=(8, delivered(0, 2, skipped=2))),
    Scenario("file_odd_lines", check_odd_lines, 40, ODD_LINES,
             ends=(8, delivered(2, 6, skipped=4))),
    Scenario("file_unreadable", check_unreadable_file, 25, None, prepare=tosend_directory),
    Scenario("serial_cooked_line", check_cooked_line, 30, ONE_LINE, sim=COOKED,
             ends=(0, delivered(1, 1))),
    *(echoed_secrets_scenario(length) for length in ECHO_PASSWORDS),
    Scenario("noise", check_noise, 35, ONE_LINE, sim=NOISE, ends=(0, delivered(1, 1))),
    Scenario("noise_burst", delivered_check(burst_read_first), 45, TWO_LINES, sim=BURST,
             ends=(0, delivered(2, 2))),
    Scenario("sms", check_sms, 10, None, sim=["--no-echo"], program="sms_probe",
             args=SMS_ARGS),
    Scenario("sms_silent", check_sms_silent, 12, None, sim=["--silent"], program="sms_probe",
             args=SMS_ARGS),
    stopped_by_signal("sigterm", signal.SIGTERM, "windows", 45),
    stopped_by_signal("sigint", signal.SIGINT, "fast", 10),
    stopped_by_signal("sighup", signal.SIGHUP, "fast", 10),
    Scenario("stop_before_connection", check_stopped_before_connection, 35, ONE_LINE,
             sim=["--reject-context"], interrupt=Interrupt(context_sent), ends=INTERRUPTED),
    Scenario("stop_second_signal", check_second_signal, 10, ONE_LINE, sim=NO_REPLY["sim"],
             ini={**NO_REPLY["ini"], "read_mode": "fast"},
             interrupt=Interrupt(request_sent, (signal.SIGSTOP, signal.SIGTERM, signal.SIGINT,
                                                signal.SIGCONT))),
    Scenario("stop_run_time_limit", check_time_limit, 35, ONE_LINE,
             sim=["--drop-after", "1", "--drop-for", "900"],
             ini={"read_mode": "fast", "run_time_limit": 30},
             ends=(7, "Stopped: run_time_limit reached")),
    Scenario("apache_latency_0_5", check_apache_delivery, 60, APACHE_TOSEND,
             sim=["--latency", "0.5"], peer="apache", ends=(0, delivered(3, 3))),
    Scenario("apache_latency_3_5", check_apache_delivery, 75, APACHE_TOSEND,
             sim=["--latency", "3.5"], peer="apache", ends=(0, delivered(3, 3))),
    Scenario("apache_refused", check_apache_refused, 35, ONE_LINE,
             sim=["--latency", "0.5"], ini={"password": NOT_OURS_PASSWORD, "read_mode": "fast"},
             peer="apache", release_only=True, ends=REFUSED_ENDS),
] + [Scenario(f"delivered_{name}", delivered_check(extra), seconds, TWO_LINES, sim=sim,
              server=server) for name, sim, server, seconds, extra in DELIVERY_CASES]
  + [module_state_scenario(*row) for row in MODULE_STATES]}
SCENARIOS.update((fast.name, fast) for fast in [
    in_fast_mode(SCENARIOS["happy_path"], 35),
    in_fast_mode(SCENARIOS["start_wrong_pin"], 10),
    in_fast_mode(SCENARIOS["no_connection_context"], 20),
    in_fast_mode(SCENARIOS["no_connection_connect_fail"], 50),
    in_fast_mode(SCENARIOS["upload_never_through"], 180),
    in_fast_mode(SCENARIOS["upload_drop_and_return"], 85),
    in_fast_mode(SCENARIOS["apache_latency_0_5"], 10),
    in_fast_mode(SCENARIOS["apache_latency_3_5"], 20),
    in_fast_mode(SCENARIOS["delivered_reply_latency_8"], 40),
    in_fast_mode(SCENARIOS["delivered_realistic_reply_latency_0"], 20),
    in_fast_mode(SCENARIOS["judged_refused_with_token"], 25),
    in_fast_mode(SCENARIOS["judged_reply_deadline"], 40),
    in_fast_mode(SCENARIOS["upload_server_closes_each_reply"], 40),
    in_fast_mode(SCENARIOS["noise_burst"], 25),
    *(in_fast_mode(SCENARIOS[f"state_{row[0]}"], row[3] // 2) for row in MODULE_STATES),
])
