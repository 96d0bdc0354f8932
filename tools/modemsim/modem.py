"""The module's side of the AT dialogue: command parsing, answers, connection state, faults.

The module talks to the world only through its runtime (`io`): emit(bytes) to the port,
later(seconds, function), now(), record(...) into the transcript, and connect/send/close_tcp
for its one TCP connection. The runtime calls feed() with the port's bytes and tcp_data() /
tcp_closed() with what the server does.
"""

import collections
import math
import re

CR, CTRL_Z, ESC = 0x0D, 0x1A, 0x1B
MAX_LINE = 556  # longest command line kept; the rest of a longer line is dropped
MAX_SEND = 1460  # one TCP segment, the most AT+CIPSEND takes at once
MAX_MESSAGE = 1000
ACK_FALLBACK = 2.0  # seconds past --latency that --reply-before-send-ok waits for a reply
ATTACH_RESTART_DELAY = 0.5  # seconds from the connection command's OK to --restart-at-attach
SIM_BUSY = 14  # the +CME ERROR of a SIM still busy with its own start
BUSY_ACTIVITY = 2  # the activity status while the SIM is busy: unknown

STATE_CODES = {
    "IP INITIAL": 0,
    "IP START": 1,
    "TCP CONNECTING": 5,
    "TCP CLOSED": 7,
    "CONNECT OK": 8,
    "PDP DEACT": 9,
}

NUMERIC_RESULTS = {"OK": "0", "ERROR": "4"}
GARBAGE = bytes(c for c in range(0x20, 0x7F) if c not in b"OK")
NOISE_POOLS = {"garbage": GARBAGE, "nul": b"\0", "high": bytes(range(0x80, 0x100)),
               "random": bytes(range(0x100)), "xoff": b"\x13"}

EXTENDED = re.compile(r"\+([A-Z]+)(=\?|\?|=(.*))?", re.S)
BASIC = re.compile(r"([A-Z])(\d*)")
START_ARGUMENTS = re.compile(r'"(TCP|UDP)","([^"]*)",("?)(\d{1,5})\3', re.I)
IPV4 = re.compile(r"(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})")

ALREADY_CONNECT = {"plain": ("ALREADY CONNECT",), "error": ("ERROR", "ALREADY CONNECT")}


def ascii_upper(text):
    """Upper case of the ASCII letters only, so that every index stays valid in the text."""
    return text.encode("latin-1").upper().decode("latin-1")


def split_command(body):
    """(name, kind, argument) of the text after "AT"; kind is "", "?", "=?" or "=".

    The name is upper case; the argument keeps its case (PIN, APN, address).
    """
    upper = ascii_upper(body)
    if not body:
        return "AT", "", ""
    match = EXTENDED.fullmatch(upper)
    if match and match.group(3) is not None:
        return match.group(1), "=", body[match.start(3):]
    if match:
        return match.group(1), match.group(2) or "", ""
    match = BASIC.fullmatch(upper)
    if match:
        return match.group(1), "=", match.group(2)
    return None, "", ""


def unquote(text):
    text = text.strip()
    if len(text) >= 2 and text[0] == text[-1] == '"':
        return text[1:-1]
    return text


def ipv4(text):
    match = IPV4.fullmatch(text)
    return bool(match) and all(int(part) <= 255 for part in match.groups())


class Modem:
    def __init__(self, options, io, rng):
        self.o = options
        self.io = io
        self.rng = rng
        self.echo = options.echo
        self.cmee = options.cmee
        self.verbose = not options.numeric_results  # ATV1; ATV0 gives result codes as numbers
        self.prompt = options.prompt == "on"
        self.sim = options.sim
        self.pin_tries = 3
        self.boots = 0  # restarts so far; a PIN answer still due from before one is dropped
        self.switched_on = None  # when the first command came (or the last restart): the clock of
        # --attach-time
        self.sim_busy = options.sim_busy > 0  # until --sim-busy has passed since it was asked
        self.busy_asked = False
        self.manual_receive = options.manual_receive  # AT+CIPRXGET=1: received data announced
        self.announced = None  # the connection whose data waiting to be fetched was announced
        self.context = False
        self.state = "IP INITIAL"
        self.link = 0  # number of the current connection; late events of older ones are dropped
        self.burst = None  # (link, bytes) from the server still on their way, with framing on
        self.ack_due = None  # the send whose SEND OK waits for the reply (--reply-before-send-ok)
        self.needs_shut = False  # after a drop with --drop-needs-shut, until AT+CIPSHUT
        self.remote = None  # (address, port) the connection command named
        self.unsolicited_sent = None  # the send before whose reply --unsolicited last went out
        self.mode = "command"  # or "data" (AT+CIPSEND) or "sms" (AT+CMGS)
        self.line = bytearray()
        self.pending = bytearray()
        self.wanted = 0
        self.sms_to = ""
        self.sms_sent = 0
        self.commands = 0
        self.sends = 0
        self.held = None  # what the server sent while a late SEND OK is still due
        self.used = collections.Counter()
        self.outage_until = None
        self.refusals_left = 0  # context commands an outage of --drop-for-contexts still refuses
        self.silent = False
        if options.silent_after == 0:
            self._fall_silent()
        if options.kept_connection:
            self._keep_connection(*options.kept_connection)

    # The port.

    def feed(self, data):
        for byte in data:
            if self.silent:
                return
            if self.mode == "data":
                self._data_byte(byte)
            elif self.mode == "sms":
                self._sms_byte(byte)
            else:
                self._command_byte(byte)

    def _command_byte(self, byte):
        if self.echo:
            self.io.emit(bytes([byte]))
        if byte == CR:
            line = bytes(self.line)
            self.line.clear()
            self._command_line(line)
        elif len(self.line) < MAX_LINE:
            self.line.append(byte)

    def _command_line(self, raw):
        text = raw.decode("latin-1")
        start = ascii_upper(text).find("AT")
        if start < 0:
            return  # an empty line or noise: a module gives no answer
        self.io.record("cmd", raw)
        self.commands += 1
        if self.switched_on is None:
            self.switched_on = self.io.now()
        self._network_back()
        name, kind, argument = split_command(text[start + 2:])
        known = name and name not in self.o.unknown
        handler = getattr(self, "_at_" + name.lower(), None) if known else None
        if handler is None:
            self._final(name or "AT", "ERROR")
        else:
            handler(name, kind, argument)
        if self.o.silent_after is not None and self.commands >= self.o.silent_after:
            self._fall_silent()

    def _fall_silent(self):
        if not self.silent:
            self.silent = True
            self.io.record("event", what="silent")

    # Answers.

    def _line_end(self):
        return b"\r\n" if self.o.line_end == "crlf" else b"\n"

    def _frame(self, text):
        end = self._line_end()
        return end + text.encode("latin-1") + end

    def _emit(self, name, payload):
        if self.silent:
            return
        self.io.emit(self._noise(name, "before") + payload + self._noise(name, "after"))

    def _final(self, name, *texts):
        """Information lines, if any, and the final result code, each framed; after ATV0 the
        result code as its number."""
        if not self.verbose and texts and texts[-1] in NUMERIC_RESULTS:
            texts = texts[:-1] + (NUMERIC_RESULTS[texts[-1]],)
        self._emit(name, b"".join(self._frame(text) for text in texts))

    def _report(self, name, *texts):
        """Unsolicited lines; with --report-gap cut in the middle, the rest that much later."""
        payload = b"".join(self._frame(text) for text in texts)
        if self.o.report_gap <= 0:
            return self._emit(name, payload)
        half, boots = len(payload) // 2, self.boots
        self._emit(name, payload[:half])
        self.io.later(self.o.report_gap,
                      lambda: boots == self.boots and self._emit(name, payload[half:]))

    def _error(self, name, code):
        """A +CME ERROR with extended reports on, a plain ERROR without."""
        self._final(name, f"+CME ERROR: {code}" if self.cmee else "ERROR")

    def _noise(self, name, where):
        noise = bytearray()
        for rule in self.o.noise:
            if rule["where"] == where and ("*" in rule["names"] or name in rule["names"]):
                noise += self._noise_bytes(rule["kind"], rule["count"])
        return bytes(noise)

    def _noise_bytes(self, kind, count):
        if kind == "ring":
            return self._frame("RING") * count
        if kind == "cmti":
            return b"".join(self._frame(f'+CMTI: "SM",{n}') for n in range(1, count + 1))
        return bytes(self.rng.choices(NOISE_POOLS[kind], k=count))

    def _fault(self, name):
        """Whether the fault switch applies this time; each use counts against its limit."""
        limit = getattr(self.o, name)
        if limit == -1 or self.used[name] < limit:
            self.used[name] += 1
            return True
        return False

    # Basic commands and the start-up.

    def _at_at(self, name, kind, argument):
        self._final(name, "OK")

    def _at_e(self, name, kind, argument):
        if argument not in ("", "0", "1"):
            return self._final(name, "ERROR")
        self.echo = argument == "1"
        self._final(name, "OK")

    def _at_v(self, name, kind, argument):
        if argument not in ("", "0", "1"):
            return self._final(name, "ERROR")
        self.verbose = argument == "1"
        self._final(name, "OK")

    def _at_i(self, name, kind, argument):
        self._final(name, "MODEMSIM GPRS module simulator", "OK")

    def _at_cbc(self, name, kind, argument):
        if kind:
            return self._final(name, "ERROR")
        self._final(name, "+CBC: 0,85,4100", "OK")

    def _at_csq(self, name, kind, argument):
        if kind:
            return self._final(name, "ERROR")
        self._final(name, "+CSQ: 21,0", "OK")

    def _at_cgmi(self, name, kind, argument):
        if kind:
            return self._final(name, "ERROR")
        self._final(name, "MODEMSIM", "OK")

    def _at_cpas(self, name, kind, argument):
        if kind:
            return self._final(name, "ERROR")
        status = self.o.cpas if self.o.cpas is not None else int(self.sim != "ready")
        if self.sim_busy:
            status = BUSY_ACTIVITY
        self._final(name, f"+CPAS: {status}", "OK")

    def _sim_state(self):
        return "+CPIN: " + {"ready": "READY", "pin": "SIM PIN", "puk": "SIM PUK"}[self.sim]

    def _busy(self, name):
        """Answers a SIM command while the SIM is busy; the first one starts its --sim-busy."""
        if not self.sim_busy:
            return False
        if not self.busy_asked:
            self.busy_asked, boots = True, self.boots
            self.io.later(self.o.sim_busy, lambda: boots == self.boots and self._sim_done())
        self._error(name, SIM_BUSY)
        return True

    def _sim_done(self):
        self.sim_busy = False
        self.io.record("event", what="sim-ready")
        self._report("CPIN", self._sim_state())

    def _at_cpin(self, name, kind, argument):
        if kind in ("?", "=") and self._busy(name):
            return
        if kind == "?":
            return self._final(name, self._sim_state(), "OK")
        if kind != "=":
            return self._final(name, "ERROR")
        if self.o.pin_delay <= 0:
            return self._enter_pin(name, argument)
        boots = self.boots
        self.io.later(self.o.pin_delay,
                      lambda: boots == self.boots and self._enter_pin(name, argument))

    def _enter_pin(self, name, argument):
        if self.sim == "ready":
            return self._error(name, 3)  # operation not allowed
        if self.sim == "puk":
            return self._error(name, 12)  # SIM PUK required
        if unquote(argument) == self.o.pin:
            self.sim = "ready"
            return self._final(name, "OK")
        self.pin_tries -= 1
        if self.pin_tries == 0:
            self.sim = "puk"
        self._error(name, 16)  # incorrect password

    def _at_cmee(self, name, kind, argument):
        if kind != "=" or argument not in ("0", "1", "2"):
            return self._final(name, "ERROR")
        self.cmee = int(argument)
        self._final(name, "OK")

    def _at_cipsprt(self, name, kind, argument):
        if kind != "=" or argument not in ("0", "1"):
            return self._final(name, "ERROR")
        self.prompt = argument == "1"
        self._final(name, "OK")

    def _at_ciprxget(self, name, kind, argument):
        if kind == "?":
            return self._final(name, f"+CIPRXGET: {int(self.manual_receive)}", "OK")
        if kind != "=" or argument not in ("0", "1"):  # fetching (2, 3, 4) is not simulated
            return self._final(name, "ERROR")
        self.manual_receive = argument == "1"
        self._final(name, "OK")

    def _restart(self, announce="short"):
        """As after a power cut: the start-up settings, the SIM locked again (unless it has no
        PIN), no context and no connection; the network's own state stays. Announced by RDY
        ("short"), by RDY, +CFUN: 1 and the SIM's state unless it is busy ("long"), or not at all
        ("silent", as on auto-baud), which also brings the factory settings back: echo on, plain
        ERROR, the data prompt on. Received data is passed on again (no manual receive)."""
        self.boots += 1
        self.link += 1
        self.io.close_tcp()
        self.echo, self.cmee, self.prompt = self.o.echo, self.o.cmee, self.o.prompt == "on"
        if announce == "silent":
            self.echo, self.cmee, self.prompt = True, 0, True
        self.manual_receive = False
        self.switched_on = self.io.now()
        self.sim_busy, self.busy_asked = self.o.sim_busy > 0, False
        if self.sim != "puk":
            self.sim = self.o.sim
        self.pin_tries = 3
        self.context, self.state, self.needs_shut = False, "IP INITIAL", False
        self.mode, self.burst, self.ack_due = "command", None, None
        self.line.clear()
        self.io.record("event", what="restart", announce=announce)
        reports = {"short": ["RDY"], "long": ["RDY", "+CFUN: 1"], "silent": []}[announce]
        if announce == "long" and not self.sim_busy:
            reports.append(self._sim_state())
        if reports:
            self._report("RDY", *reports)

    def _sim_locked(self, name):
        """Refuses a network command while the SIM is busy or waits for its PIN or PUK."""
        if self.sim_busy:
            self._error(name, SIM_BUSY)
            return True
        if self.sim == "ready":
            return False
        self._error(name, 11 if self.sim == "pin" else 12)  # SIM PIN / SIM PUK required
        return True

    # GPRS and TCP.

    def _network_back(self):
        if self.outage_until is not None and self.io.now() >= self.outage_until:
            self.outage_until = None
            if not self.needs_shut:
                self.state = "IP INITIAL"
            self.io.record("event", what="restored")

    def _at_cipcsgp(self, name, kind, argument):
        fields = argument.split(",")
        if kind != "=" or len(fields) < 2 or fields[0].strip() != "1":
            return self._final(name, "ERROR")
        if self._sim_locked(name):
            return
        if self.outage_until is not None:
            self._refused_in_outage()
            return self._final(name, "ERROR")
        if self.needs_shut:
            return self._final(name, "ERROR")
        if self._fault("reject_context"):
            return self._final(name, "ERROR")
        if unquote(fields[1]) != self.o.apn:
            return self._final(name, "ERROR")
        self.context = True
        if self.state == "IP INITIAL":
            self.state = "IP START"
        self._final(name, "OK")

    def _at_cipstart(self, name, kind, argument):
        match = START_ARGUMENTS.fullmatch(argument) if kind == "=" else None
        if not match or match.group(1).upper() != "TCP" or not ipv4(match.group(2)):
            return self._final(name, "ERROR")
        port = int(match.group(4))
        if self._sim_locked(name):
            return
        if self._already_connect() and self.state in ("CONNECT OK", "TCP CONNECTING"):
            return self._final(name, *ALREADY_CONNECT[self._already_connect()])
        if not 0 < port < 65536 or not self.context or self.outage_until is not None:
            return self._final(name, "ERROR")
        if self._fault("reject_start") or self._unattached():
            return self._final(name, "ERROR")
        self._final(name, "OK")
        if self._fault("restart_at_attach"):
            return self._restart_during_attach()
        self._open(match.group(2), port)

    def _restart_during_attach(self):
        """The attach draws the most current: a weak supply restarts the module before the
        connection comes up."""
        self.link += 1
        self.io.close_tcp()
        self.state, boots = "TCP CONNECTING", self.boots
        self.io.later(ATTACH_RESTART_DELAY, lambda: boots == self.boots and self._restart("long"))

    def _unattached(self):
        """Not yet attached to the network, --attach-time after the first command or a restart."""
        return self.o.attach_time > 0 and (self.switched_on is None or
                                           self.io.now() - self.switched_on < self.o.attach_time)

    def _already_connect(self):
        """The form of the answer to a connection command while connected; None: the
        connection is replaced."""
        return self.o.already_connect or ("plain" if self.o.kept_connection else None)

    def _keep_connection(self, address, port):
        """Starts with the SIM ready, a context and a connection up, as a run that was killed
        leaves the module; the connection comes up without a CONNECT OK line."""
        self.sim, self.context, self.state = "ready", True, "TCP CONNECTING"
        self.remote = (address, port)
        link = self.link
        target = self.o.port_map.get(port, port)
        self.io.record("event", what="kept", address=address, port=port, target=target)

        def report(ok):
            if link == self.link:
                self.state = "CONNECT OK" if ok else "TCP CLOSED"

        self.io.connect(address, target, report)

    def _open(self, address, port):
        self.link += 1
        link = self.link
        self.io.close_tcp()
        self.state = "TCP CONNECTING"
        self.remote = (address, port)
        ready_at = self.io.now() + self.o.connect_time

        def report(ok):
            delay = max(0.0, ready_at - self.io.now())
            self.io.later(delay, lambda: self._connected(link, ok))

        target = self.o.port_map.get(port, port)
        self.io.record("event", what="connecting", address=address, port=port, target=target)
        if self._fault("connect_fail"):
            report(False)
        else:
            self.io.connect(address, target, report)

    def _connected(self, link, ok):
        if link != self.link:
            return
        self.state = "CONNECT OK" if ok else "TCP CLOSED"
        if not ok:
            self.io.close_tcp()
        self._final("CONNECT", "CONNECT OK" if ok else "CONNECT FAIL")

    def _at_cipstatus(self, name, kind, argument):
        if kind:
            return self._final(name, "ERROR")
        if self.o.status_error and self.state != "CONNECT OK":
            return self._final(name, "ERROR")
        self._final(name, f"{STATE_CODES[self.state]} {self.state}")

    def _at_cipsend(self, name, kind, argument):
        if kind == "?":
            return self._final(name, f"+CIPSEND: {MAX_SEND}", "OK")
        if kind != "=" or not argument.isdigit() or not 0 < int(argument) <= MAX_SEND:
            return self._final(name, "ERROR")
        if self._sim_locked(name):
            return
        if self.state != "CONNECT OK":
            return self._final(name, "ERROR")
        self.mode, self.wanted = "data", int(argument)
        self.pending.clear()
        self._emit(name, b"> " if self.prompt else self._frame("OK"))

    def _data_byte(self, byte):
        if byte == ESC:  # cancels the data without an answer, as modules do
            self.mode = "command"
            self.io.record("event", what="send-cancelled", size=len(self.pending))
            return
        if self.echo and self.o.echo_data:
            self.io.emit(bytes([byte]))
        self.pending.append(byte)
        if len(self.pending) == self.wanted:
            self.mode = "command"
            self._send(bytes(self.pending))

    def _send(self, data):
        if self._fault("send_error") or self.state != "CONNECT OK":
            return self._final("DATA", "ERROR")
        self.io.send(data)
        self.sends += 1
        if self.o.reply_before_send_ok:
            self.ack_due, send, link = self.sends, self.sends, self.link
            self.io.later(self.o.latency + ACK_FALLBACK,
                          lambda: self._acknowledge_after_reply(send, link))
        elif self.o.send_ok_delay > 0:
            self.held, send = [], self.sends
            self.io.later(self.o.send_ok_delay, lambda: self._acknowledge(send))
        else:
            self._acknowledge(self.sends)

    def _acknowledge(self, send):
        self._final("DATA", "SEND OK")
        held, self.held = self.held or [], None
        for deliver in held:
            deliver()
        if send == self.o.drop_after:
            self._drop()
        if send == self.o.restart_after:
            self._restart()
        if send == self.o.silent_restart_after:
            self._restart("silent")
        if self.sends == self.o.unplug_after:
            self.io.later(0, self.io.unplug)

    def _acknowledge_after_reply(self, send, link):
        """The SEND OK that --reply-before-send-ok holds back, once the reply has gone out, the
        peer has closed, or the reply has not come in time."""
        if self.ack_due == send and link == self.link:
            self.ack_due = None
            self._acknowledge(send)

    def _deliver(self, function):
        """Passes on what the server did, or holds it while a late SEND OK is due."""
        if self.held is None:
            function()
        else:
            self.held.append(function)

    def _drop(self):
        self.link += 1
        self.io.close_tcp()
        self.state = "PDP DEACT"
        self.context, self.needs_shut = False, self.o.drop_needs_shut
        self.refusals_left = self.o.drop_for_contexts
        if self.refusals_left:
            self.outage_until = math.inf
            self.io.record("event", what="dropped", contexts=self.refusals_left)
        else:
            self.outage_until = self.io.now() + self.o.drop_for
            self.io.record("event", what="dropped", seconds=self.o.drop_for)
        self._final("PDP", "+PDP: DEACT")

    def _refused_in_outage(self):
        """Counts an outage of --drop-for-contexts down; it ends after its last refusal."""
        if self.refusals_left:
            self.refusals_left -= 1
            if not self.refusals_left:
                self.outage_until = self.io.now()

    def _at_cipclose(self, name, kind, argument):
        if self.state not in ("CONNECT OK", "TCP CONNECTING"):
            return self._final(name, "ERROR")
        self.link += 1
        self.io.close_tcp()
        self.state = "TCP CLOSED"
        self.io.record("event", what="close")
        self._final(name, "CLOSE OK")

    def _at_cipshut(self, name, kind, argument):
        if kind:
            return self._final(name, "ERROR")
        self.link += 1
        self.io.close_tcp()
        self.context, self.needs_shut = False, False
        self.state = "PDP DEACT" if self.outage_until is not None else "IP INITIAL"
        self.io.record("event", what="shut")
        self._final(name, "SHUT OK")

    def tcp_data(self, data):
        link = self.link
        if -1 in self.o.lose_reply or self.sends in self.o.lose_reply:
            return self.io.record("event", what="reply-lost", send=self.sends, size=len(data))
        if self._framed():
            if self.burst is not None and self.burst[0] == link:
                self.burst[1].extend(data)  # one piece, one header, however TCP cut it
                return
            self.burst = (link, bytearray(data))
            data = self.burst[1]
        self.io.later(self.o.latency, lambda: self._deliver(lambda: self._pass_on(link, data)))

    def _framed(self):
        return self.o.ipd or self.o.recv_from

    def _pass_on(self, link, data):
        if self.burst is not None and self.burst[1] is data:
            self.burst = None
        if link != self.link:
            return
        if self.manual_receive:  # kept for AT+CIPRXGET=2, which never comes: dropped
            self.io.record("event", what="reply-kept", size=len(data))
            if self.announced != link:  # announced when the first data waits to be fetched
                self.announced = link
                self._emit("REPLY", self._frame("+CIPRXGET: 1"))
            return
        self._emit("REPLY", self._reply_header(len(data)) + bytes(data))
        if self.ack_due is not None:
            self._acknowledge_after_reply(self.ack_due, link)

    def _reply_header(self, size):
        """The line of --unsolicited before a reply's first piece, and the framing of
        received data: a RECV FROM line, then +IPD,<size>: just before the bytes."""
        header = b""
        if self.o.unsolicited and self.sends != self.unsolicited_sent:
            self.unsolicited_sent = self.sends
            header += self._frame(self.o.unsolicited)
        if self.o.recv_from:
            header += self._frame("RECV FROM:%s:%d" % self.remote)
        if self.o.ipd:
            end = b"" if self.o.recv_from else self._line_end()
            header += end + b"+IPD,%d:" % size
        return header

    def tcp_closed(self):
        link = self.link
        self.io.later(self.o.latency, lambda: self._deliver(lambda: self._peer_closed(link)))

    def _peer_closed(self, link):
        if link == self.link and self.ack_due is not None:
            self._acknowledge_after_reply(self.ack_due, link)
        if link == self.link and self.state == "CONNECT OK":
            self.state = "TCP CLOSED"
            self._final("CLOSED", "CLOSED")

    # Text messages.

    def _at_cmgf(self, name, kind, argument):
        self._final(name, "OK" if kind == "=" and argument in ("0", "1") else "ERROR")

    def _at_cmgs(self, name, kind, argument):
        if kind != "=" or not unquote(argument):
            return self._final(name, "ERROR")
        self.mode, self.sms_to = "sms", unquote(argument)
        self.pending.clear()
        self._emit(name, self._line_end() + b"> ")

    def _sms_byte(self, byte):
        if byte != CTRL_Z:
            if self.echo:
                self.io.emit(bytes([byte]))
            self.pending.append(byte)
            if len(self.pending) > MAX_MESSAGE:
                self.mode = "command"
                self._final("SMS", "ERROR")
            return
        self.mode = "command"
        self.sms_sent += 1
        self.io.record("sms", bytes(self.pending), to=self.sms_to)
        self._final("SMS", f"+CMGS: {self.sms_sent}", "OK")
