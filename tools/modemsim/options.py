"""Command line and scenario file of the module simulator."""

import argparse
import json

from .modem import ALREADY_CONNECT, IPV4

DESCRIPTION = """\
Simulates a GSM/GPRS module with its own TCP/IP stack behind a pseudo-terminal, so that the
uploader can be run without hardware. The simulator creates a pseudo-terminal, links PATH to
its device and answers AT commands on it like a module at 9600 baud 8N1: echo on, answers
framed by CR LF, SIM PIN, activity status, GPRS context, one TCP connection (a real one, to
the address the connection command names, through an optional port map), sending data and
passing the server's reply back, status queries, closing, and text messages. Fault switches
make it misbehave in the ways a real module and network do."""

EPILOG = """\
commands understood (case-insensitive, one per line, ended by CR):
  AT  ATE0  ATE1  ATV0  ATV1  ATI  AT+CBC  AT+CSQ  AT+CGMI  AT+CPAS  AT+CPIN?
  AT+CPIN=<pin>  AT+CMEE=<0|1|2>  AT+CIPSPRT=<0|1>  AT+CIPCSGP=1,<apn>[,...]
  AT+CIPSTART="TCP","<a.b.c.d>","<port>"  AT+CIPSTATUS  AT+CIPSEND=<n>  AT+CIPSEND?
  AT+CIPCLOSE  AT+CIPSHUT  AT+CIPRXGET=<0|1>  AT+CIPRXGET?
  AT+CMGF=<0|1>  AT+CMGS=<destination>
  anything else is answered with ERROR.

how it answers:
  AT+CBC, AT+CSQ  +CBC: 0,85,4100 and +CSQ: 21,0, each with OK
  AT+CPAS         +CPAS: 1 while the SIM waits for its PIN, else 0 (or --cpas)
  AT+CPIN=<pin>   OK; a wrong PIN gives +CME ERROR: 16 (ERROR after AT+CMEE=0), and the
                  third wrong PIN locks the SIM (+CPIN: SIM PUK)
  AT+CIPCSGP      OK when the APN is the one of --apn, else ERROR
  AT+CIPSTART     OK at once (ERROR for bad syntax, no context, UDP), then CONNECT OK or
                  CONNECT FAIL once the TCP connection is made or refused, but never before
                  --connect-time has passed. A connection command while connected replaces
                  the connection (see --already-connect).
  AT+CIPSEND=<n>  "> " with the data prompt on, OK with it off (AT+CIPSPRT); then exactly n
                  data bytes (echoed only with --echo-data) go to the server, answered by
                  SEND OK. ESC (0x1B) among the data bytes cancels them: nothing is sent,
                  nothing answered, and the next byte is a command's again. The server's
                  bytes come back raw, each after --latency seconds; when the server
                  closes, CLOSED follows them. AT+CIPSEND? gives +CIPSEND: 1460, the most
                  data bytes it takes at once.
  AT+CIPSTATUS    one line "<code> <state>": 0 IP INITIAL, 1 IP START, 5 TCP CONNECTING,
                  7 TCP CLOSED, 8 CONNECT OK, 9 PDP DEACT
  AT+CIPCLOSE     CLOSE OK, or ERROR without a connection
  AT+CIPSHUT      SHUT OK in any state: the connection and the context are gone (IP INITIAL)
  AT+CIPRXGET     =1 keeps received data to be fetched instead of passing it on, announced
                  by +CIPRXGET: 1 when the first of it comes on a connection (fetching is not
                  simulated: the data is dropped); =0 passes it on again; ? gives
                  +CIPRXGET: <0|1>
  AT+CIPCSGP, AT+CIPSTART, AT+CIPSEND
                  +CME ERROR: 11 while the SIM waits for its PIN (12: its PUK, 14: it is busy;
                  ERROR after AT+CMEE=0), once the syntax is right
  AT+CMGS=<dest>  CR LF "> ", then the text up to Ctrl-Z (echoed with echo on), then
                  +CMGS: <n> and OK; the message is recorded in the transcript

answer names, for --noise (the command without AT, + and arguments):
  CBC CSQ CGMI CPAS CPIN CMEE CIPSPRT CIPCSGP CIPSTART CIPSTATUS CIPSEND CIPCLOSE CIPSHUT CMGF
  CMGS E I AT (a bare AT), and: CONNECT (the CONNECT OK/FAIL line), DATA (the answer to the
  data bytes), REPLY (bytes passed on from the server, with --unsolicited, --recv-from and
  --ipd, --manual-receive), CLOSED, PDP (+PDP: DEACT), RDY (the reports of a restart), CPIN
  (also the SIM's report after --sim-busy), SMS (the answer to a message).

noise: --noise KIND[:COUNT[:WHERE[:NAMES]]], repeatable
  KIND   garbage (printable ASCII without O and K), nul (0x00), high (0x80..0xFF),
         random (any byte), xoff (0x13, which stops a line with software flow control),
         ring (RING lines), cmti (+CMTI: "SM",<n> lines)
  COUNT  bytes, or lines for ring and cmti (default 1)
  WHERE  before or after the answer (default before; before an answer means after the
         command's echo)
  NAMES  comma-separated answer names, or * for every answer (default *)
  e.g.   --noise random:102400:before:CBC   100 kB of random bytes at the start-up
         --noise nul:3 --noise high:5:after  NULs and high bytes around every answer
         --noise ring:1:after:DATA           RING between SEND OK and the server's reply

counts: the switches that take [N] act on the first N occasions, or on all of them when
N is left out or is "all".

scenario file: --scenario FILE reads a JSON object whose keys are the long option names
(with - or _), e.g. {"echo": false, "line_end": "lf", "reject_context": "all",
"port_map": ["80=54321"], "noise": ["ring:1:after:DATA"]}. Options on the command line
take precedence; list options add to the file's lists.

exact texts: the uploader compares some whole response texts, for example with "ERROR".
A module that echoes and frames its answers with CR LF never produces such a text; use
--no-echo and --line-end lf for those paths (--send-error then gives exactly ERROR).

timing: the uploader reads a response as 50 one-byte attempts, each ending at a byte or
after 60 ms of silence, so a text that starts arriving late gets fewer bytes. It waits on
for the connection result, the send status and the server's reply over further reads while
they are undecided (connect_timeout, reply_timeout). The defaults put each answer into the
first read the uploader judges it by, with about 1 s to spare each way:
  --connect-time 1.7  CONNECT OK falls into the read 100 ms after the connection command's
                      answer: it must come between about 0.65 and 3.0 s after the command
                      (for an address of 9 characters such as 127.0.0.1).
  --latency 3.5       after the data, "SEND OK" leaves its read to run 2.34 s; the reply
                      read starts 100 ms later and finds the "OK" of "200 OK" for latencies
                      of about 2.2 to 4.4 s. At 3.5 s that read holds the reply's first 33
                      bytes, the rest comes in the next read; the whole 40-byte reply fits
                      one read for latencies of about 2.5 to 3.0 s. With 0 the reply falls
                      into the send status read.
  --send-ok-delay     a SEND OK later than about 2.3 s comes after the send status's first
                      read, with the server's reply behind it.

the module's own start and restarts (each switch is off by default):
  --restart-at-attach the restart comes 0.5 s after the OK of the connection command, which
                      then never brings CONNECT OK or CONNECT FAIL; RDY, +CFUN: 1 and the
                      SIM's state (+CPIN: SIM PIN) come together, as one piece.
  --sim-busy S        the SIM is busy from the first AT+CPIN? or AT+CPIN=<pin> on (also after
                      a restart): those and the network commands get +CME ERROR: 14 (ERROR
                      after AT+CMEE=0), AT+CPAS gives +CPAS: 2; S seconds after that first
                      question +CPIN: SIM PIN (the SIM's state) comes unasked.
  --attach-time S     counted from the first command (as if the module was switched on with
                      the run) and from each restart: for S seconds every connection command
                      gets ERROR at once; the context command is taken.
  --silent-restart-after N
                      the restart comes just after the Nth SEND OK, as with --restart-after,
                      but with no report at all; echo on, plain ERROR and the data prompt on
                      from then on, whatever the start options were.
  --report-gap S      the reports of a restart and the SIM's report after --sim-busy come cut
                      in two, the second half S seconds after the first: with S of 3 or more
                      no read window of the uploader (3 s at the most) holds both halves.
  --manual-receive    "+CIPRXGET: 1" is framed like any line, about --latency after the data,
                      where the server's reply would have come.

replay: --replay TRACE [--run N] answers the uploader as the module of one recorded run did.
Each piece of the module's bytes ("out" records) goes out as long after the end of the
uploader's write before it ("in" record) as it did in the recording; pieces before the first
write count from the start. The server's replies are among those bytes, so no server is
needed. The uploader's bytes are compared with the recorded writes as they come, a masked
stretch (the PIN, the password) matching any bytes of its length. At the first difference the
simulator reports the byte's position in the run's writes, the write it is in, what was
expected and what came (secrets masked) on stderr, and ends. It also ends when the last
program that had the port open closes it. Exit codes:
  0  every recorded write came as recorded
  2  bad command line, or no such run in the trace
  3  a write differed from the recording
  4  the simulator ended (port closed, --lifetime, signal) before every recorded write came
A trace is JSON lines: a "run" line heads each run, "in" records hold the uploader's writes and
"out" records the module's bytes, each with "t" (seconds since the run's start) and "data"
(one code point per byte); "masked": [[offset, length], ...] marks an "in" record's masked
stretches. The whole form is described in tools/modemsim/transcript.py.

try the uploader without hardware:
  server/upload_server.py --port 8080 --db uploads.db --stations stations.txt &
  tools/modem-sim --link /tmp/modem --port-map 80=8080 --pin 1234 &
  with an uploader.ini holding port = /tmp/modem, server_address = 127.0.0.1,
  pin = 1234 and the station's password, run the uploader in that folder.
  (Under wine link the prefix's dosdevices/com6 to /tmp/modem.)

The simulator prints "modem-sim: ready on PATH (DEVICE)" when it accepts bytes, and ends
on SIGTERM, SIGINT or after --lifetime seconds, removing its link."""

NOISE_KINDS = ("garbage", "nul", "high", "random", "xoff", "ring", "cmti")


def count(text):
    """A fault count: N occasions, or -1 for all of them."""
    if str(text).lower() == "all":
        return -1
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("a count is a number of occasions or 'all'")
    return value


def positive(text):
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError("not a positive number")
    return value


def port_mapping(text):
    try:
        source, target = (int(part) for part in str(text).split("="))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not FROM=TO: {text}") from None
    if not (0 < source < 65536 and 0 < target < 65536):
        raise argparse.ArgumentTypeError(f"not a TCP port: {text}")
    return source, target


def address_port(text):
    address, _, port = str(text).rpartition(":")
    if not (IPV4.fullmatch(address) and port.isdigit() and 0 < int(port) < 65536):
        raise argparse.ArgumentTypeError(f"not A.B.C.D:PORT: {text}")
    return address, int(port)


def noise(text):
    fields = str(text).split(":")
    if len(fields) > 4 or fields[0] not in NOISE_KINDS:
        raise argparse.ArgumentTypeError(f"not KIND[:COUNT[:WHERE[:NAMES]]]: {text}")
    fields += [""] * (4 - len(fields))
    kind, number, where, names = fields
    where = where or "before"
    if where not in ("before", "after"):
        raise argparse.ArgumentTypeError(f"WHERE is before or after: {text}")
    try:
        number = int(number or 1)
    except ValueError:
        raise argparse.ArgumentTypeError(f"COUNT is a number: {text}") from None
    names = {name.upper() for name in (names or "*").split(",")}
    return {"kind": kind, "count": number, "where": where, "names": names}


def build_parser():
    parser = argparse.ArgumentParser(
        prog="modem-sim",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    run = parser.add_argument_group("running")
    run.add_argument("--link", metavar="PATH",
                     help="path of the symbolic link to the pseudo-terminal, required (an "
                          "existing link there is replaced)")
    run.add_argument("--transcript", metavar="FILE",
                     help="write every byte in and out, time-stamped, as JSON lines; it "
                          "records the secrets that cross the line (the PIN, the password), "
                          "so it gets mode 0600, for its owner only")
    run.add_argument("--ready-file", metavar="FILE",
                     help="write the device path here once the simulator accepts bytes")
    run.add_argument("--lifetime", metavar="SECONDS", type=float,
                     help="end after this many seconds (default: run until signalled)")
    run.add_argument("--scenario", metavar="FILE", help="read options from a JSON file")
    run.add_argument("--seed", type=int, default=1, help="seed of the noise bytes (default 1)")
    run.add_argument("--cooked", action="store_true",
                     help="leave the pseudo-terminal at the kernel's defaults (echo, line "
                          "editing, XON/XOFF) instead of making it raw, as a real serial port "
                          "starts; the uploader must set the line up itself")

    played = parser.add_argument_group(
        "replay", "play the module's side of a recorded run instead of simulating a module "
                  "(see replay below); the module's options and faults do not apply")
    played.add_argument("--replay", metavar="TRACE",
                        help="a trace in the transcript's form: the uploader's trace file, or "
                             "a transcript of this simulator")
    played.add_argument("--run", type=positive, metavar="N",
                        help="the run of the trace to play, counted from 1 (default: the last)")

    module = parser.add_argument_group("the module")
    module.add_argument("--no-echo", dest="echo", action="store_false",
                        help="start with echo off, as after ATE0 (default: echo on)")
    module.add_argument("--numeric-results", action="store_true",
                        help="start with numeric result codes, as after ATV0 (0 for OK, 4 for "
                             "ERROR), until ATV1 (default: verbose)")
    module.add_argument("--echo-data", action="store_true",
                        help="with echo on, echo the data bytes of AT+CIPSEND too, as many "
                             "modules do")
    module.add_argument("--line-end", choices=("crlf", "lf"), default="crlf",
                        help="framing of answers: CR LF text CR LF, or LF text LF (default crlf)")
    module.add_argument("--sim", choices=("pin", "ready", "puk"), default="pin",
                        help="SIM state at start: waiting for its PIN, ready, or needing its PUK "
                             "(default pin)")
    module.add_argument("--pin", default="1234", help="the SIM's PIN (default 1234)")
    module.add_argument("--cpas", type=int, metavar="N",
                        help="always answer this activity status to AT+CPAS")
    module.add_argument("--prompt", choices=("on", "off"), default="on",
                        help="data prompt of AT+CIPSEND at start, until AT+CIPSPRT (default on)")
    module.add_argument("--cmee", type=int, choices=(0, 1, 2), default=1,
                        help="error report mode at start, until AT+CMEE (default 1: +CME ERROR: n)")
    module.add_argument("--apn", default="net", help="the APN the network accepts (default net)")
    module.add_argument("--connect-time", type=float, default=1.7, metavar="SECONDS",
                        help="set-up time from the connection command to CONNECT OK or CONNECT "
                             "FAIL (default 1.7; see timing below)")
    module.add_argument("--latency", type=float, default=3.5, metavar="SECONDS",
                        help="delay of the server's bytes on their way back (default 3.5; see "
                             "timing below)")
    module.add_argument("--baud", type=positive, metavar="RATE",
                        help="pace the answers like a serial line at this rate, 10 bits a byte "
                             "(9600: 1.04 ms a byte; default: as fast as the port takes them)")
    module.add_argument("--port-map", type=port_mapping, action="append", default=[],
                        metavar="FROM=TO", help="connect to port TO when asked for FROM, "
                                                "e.g. 80=54321 (repeatable)")

    faults = parser.add_argument_group("faults")
    faults.add_argument("--silent", dest="silent_after", action="store_const", const=0,
                        help="never answer, not even with echo")
    faults.add_argument("--silent-after", type=int, metavar="N",
                        help="answer N commands, then fall silent for good")
    for name, text in (
        ("reject-context", "answer the GPRS context command AT+CIPCSGP with ERROR"),
        ("reject-start", "answer the connection command AT+CIPSTART with ERROR"),
        ("connect-fail", "accept the connection command but report CONNECT FAIL"),
        ("send-error", "answer the data of AT+CIPSEND with ERROR and send nothing"),
    ):
        faults.add_argument(f"--{name}", type=count, nargs="?", const=-1, default=0,
                            metavar="N", help=text)
    faults.add_argument("--status-error", action="store_true",
                        help="answer AT+CIPSTATUS with ERROR while no connection is up")
    faults.add_argument("--send-ok-delay", type=float, default=0.0, metavar="SECONDS",
                        help="answer the data of AT+CIPSEND with SEND OK only this late; the "
                             "server's bytes are held back until it has gone out (default 0)")
    faults.add_argument("--lose-reply", type=count, action="append", default=[], metavar="N",
                        help="lose the server's bytes that answer the Nth request sent, but "
                             "keep the connection (repeatable; all: every reply)")
    faults.add_argument("--drop-after", type=int, metavar="N",
                        help="after the Nth SEND OK lose the connection and the GPRS context "
                             "(the server's reply is lost, +PDP: DEACT is reported)")
    faults.add_argument("--unplug-after", type=int, metavar="N",
                        help="after the Nth SEND OK the device goes away, as an unplugged USB "
                             "modem: the pseudo-terminal closes and the simulator ends")
    faults.add_argument("--drop-for", type=float, default=10.0, metavar="SECONDS",
                        help="how long the network stays away after a drop (default 10); "
                             "until then context and connection commands get ERROR")
    faults.add_argument("--drop-for-contexts", type=int, default=0, metavar="N",
                        help="instead of --drop-for, keep the network away until N GPRS context "
                             "commands have been refused: the same outage at any pace")
    faults.add_argument("--pin-delay", type=float, default=0.0, metavar="SECONDS",
                        help="answer AT+CPIN=<pin> this late, as a slow SIM does (manuals allow "
                             "up to 5 s; default 0)")
    faults.add_argument("--restart-after", type=int, metavar="N",
                        help="after the Nth SEND OK the module restarts: RDY, then the start-up "
                             "settings again, the SIM waiting for its PIN, no context and no "
                             "connection (the server's reply is lost)")
    faults.add_argument("--restart-at-attach", type=count, nargs="?", const=-1, default=0,
                        metavar="N",
                        help="restart during the GPRS attach of a connection command it has "
                             "accepted, as on a weak supply, reporting RDY, +CFUN: 1 and the "
                             "SIM's state; no CONNECT OK comes (see below)")
    faults.add_argument("--silent-restart-after", type=int, metavar="N",
                        help="after the Nth SEND OK restart without a word, as a module on "
                             "auto-baud does, with the factory settings (see below)")
    for name, text in (
        ("sim-busy", "the SIM is busy this long after it is first asked, then reports its state "
                     "unasked"),
        ("attach-time", "not yet attached to the network this long: connection commands get "
                        "ERROR at once"),
        ("report-gap", "cut the unsolicited reports of a restart and of the SIM in two, this far "
                       "apart"),
    ):
        faults.add_argument(f"--{name}", type=float, default=0.0, metavar="SECONDS",
                            help=text + " (default 0: off; see below)")
    faults.add_argument("--manual-receive", action="store_true",
                        help="start with the manual receive of data on (AT+CIPRXGET=1), as "
                             "another program may leave it: received data is announced, not "
                             "passed on, until AT+CIPRXGET=0")
    faults.add_argument("--unknown", action="append", default=[], metavar="NAME",
                        type=lambda text: str(text).upper(),
                        help="answer the command of this answer name (see below) with ERROR, as "
                             "a module that does not know it, e.g. CIPSPRT (repeatable)")
    faults.add_argument("--drop-needs-shut", action="store_true",
                        help="after a drop the state stays PDP DEACT and context commands get "
                             "ERROR, also past the outage, until AT+CIPSHUT")
    faults.add_argument("--already-connect", nargs="?", const="plain",
                        choices=sorted(ALREADY_CONNECT), metavar="FORM",
                        help="answer a connection command while a connection is up (or coming "
                             "up) with ALREADY CONNECT (FORM plain, the default) or with ERROR "
                             "and ALREADY CONNECT (FORM error), and keep the old connection, "
                             "whose late replies still arrive (default: the command replaces "
                             "the connection)")
    faults.add_argument("--kept-connection", nargs="?", const=("127.0.0.1", 80),
                        type=address_port, metavar="A.B.C.D:PORT",
                        help="start as a killed run leaves the module: SIM ready, a context, and "
                             "a connection up to A.B.C.D:PORT (default 127.0.0.1:80, through "
                             "--port-map), so that a connection command gets ALREADY CONNECT "
                             "(in the form of --already-connect)")
    faults.add_argument("--reply-before-send-ok", action="store_true",
                        help="pass the server's reply on before SEND OK, which follows it at "
                             "once (or comes when the server closes, or 2 s past the latency "
                             "without a reply)")
    faults.add_argument("--ipd", action="store_true",
                        help="put +IPD,<n>: before each piece of received data, n its length "
                             "(bytes that arrive together within the latency form one piece)")
    faults.add_argument("--recv-from", action="store_true",
                        help="put a line RECV FROM:<address>:<port> (as the connection command "
                             "named them) before each piece of received data")
    faults.add_argument("--unsolicited", metavar="TEXT",
                        help="send the line TEXT, unasked, just before each reply from the "
                             "server, e.g. \"Call Ready\" or \"UNDER-VOLTAGE WARNNING\"")
    faults.add_argument("--noise", type=noise, action="append", default=[],
                        metavar="KIND[:COUNT[:WHERE[:NAMES]]]",
                        help="add noise to answers (repeatable; see below)")
    return parser


def _scenario_defaults(parser, path):
    """The file's options as parser defaults; keys are long option names or their targets."""
    with open(path, encoding="utf-8") as file:
        scenario = json.load(file)
    by_option = {option[2:].replace("-", "_"): action
                 for action in parser._actions for option in action.option_strings}
    by_dest = {action.dest: action for action in parser._actions}
    defaults = {}
    for key, value in scenario.items():
        name = key.replace("-", "_")
        action = by_option.get(name) or by_dest.get(name)
        if action is None or name in ("scenario", "help"):
            parser.error(f"{path}: unknown option {key}")
        if action.nargs == 0 and name != action.dest:
            if value is True:
                defaults[action.dest] = action.const
        elif isinstance(value, list):
            defaults[action.dest] = [action.type(item) if action.type else item for item in value]
        elif action.type is count and isinstance(value, bool):
            defaults[action.dest] = -1 if value else 0
        elif action.nargs == "?" and isinstance(value, bool):
            defaults[action.dest] = action.const if value else None
        elif action.type and not isinstance(value, bool):
            defaults[action.dest] = action.type(str(value))
        else:
            defaults[action.dest] = value
    return defaults


def parse(argv):
    parser = build_parser()
    options = parser.parse_args(argv)
    if options.scenario:
        parser.set_defaults(**_scenario_defaults(parser, options.scenario))
        options = parser.parse_args(argv)
    if not options.link:
        parser.error("--link PATH is required")
    options.port_map = dict(options.port_map)
    return options
