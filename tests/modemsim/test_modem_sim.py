"""The module simulator, driven over its pseudo-terminal like the uploader drives a module."""

import json
import os
import select
import stat
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402

SUCCESS = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"
CONNECT = b'AT+CIPSTART="TCP","127.0.0.1","80"\r'
FORM = b"station_id=1&password=secretpw&hour=13&block_id=2&data=417"
REQUEST = (b"POST /gsm/process.php HTTP/1.1\r\nHost:localhost\r\nAccept:text/html\r\n"
           b"Content-Type:application/x-www-form-urlencoded\r\nContent-Length:58\r\n\r\n"
           + FORM + b"\r\n")


# Two runs of a trace in the uploader's form: the PIN masked, an answer 0.8 s after its write,
# a CLOSED that comes unasked 0.5 s after the last write.
TRACE = [
    {"t": 0, "dir": "run", "program": "uploader", "wall": "2026-01-05T04:00:00Z",
     "version": "test", "settings": {"pin": "****"}},
    {"t": 0.4, "dir": "in", "data": "AT\r", "of": "AT"},
    {"t": 0.45, "dir": "out", "data": "\r\nERROR\r\n", "of": "AT"},
    {"t": 0, "dir": "run", "program": "uploader", "wall": "2026-01-05T05:00:00Z",
     "version": "test", "settings": {"pin": "****"}},
    {"t": 0.4, "dir": "in", "data": "AT\r", "of": "AT"},
    {"t": 0.45, "dir": "out", "data": "\r\nOK\r\n", "of": "AT"},
    {"t": 1.0, "dir": "in", "data": "AT+CPIN=****\r", "of": "AT+CPIN=****",
     "masked": [[8, 4]]},
    {"t": 1.8, "dir": "out", "data": "\r\nOK\r\n", "of": "AT+CPIN=****"},
    {"t": 2.0, "dir": "in", "data": "AT+CIPSTATUS\r", "of": "AT+CIPSTATUS"},
    {"t": 2.01, "dir": "out", "data": "\r\n8 CONNECT OK\r\n", "of": "AT+CIPSTATUS"},
    {"t": 2.5, "dir": "out", "data": "\r\nCLOSED\r\n"},
]
PIN_DELAY = 0.8


class Port:
    """The uploader's end of the pseudo-terminal."""

    def __init__(self, path):
        self.fd = station.open_port(path)

    def close(self):
        os.close(self.fd)

    def read_until(self, expected, timeout=5.0):
        """What arrives until it ends with expected (never, when expected is empty), or all
        that came within the time-out."""
        data, deadline = b"", time.monotonic() + timeout
        while not (expected and data.endswith(expected)) and time.monotonic() < deadline:
            if select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
                data += os.read(self.fd, 4096)
        return data

    def exchange(self, command, expected, timeout=5.0):
        os.write(self.fd, command)
        return self.read_until(expected, timeout)


class ModemSimTest(unittest.TestCase):
    def start(self, sim_args=(), server_args=(), server=True):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        st = station.Station(tmp.name, sim_args, server_args, server=server, lifetime=60)
        st.__enter__()
        self.addCleanup(st.stop)
        port = Port(st.link)
        self.addCleanup(port.close)
        return st, port

    def test_start_up_answers_with_echo(self):
        st, port = self.start(server=False)
        dialogue = [
            (b"AT+CBC\r", b"\r\n+CBC: 0,85,4100\r\n\r\nOK\r\n"),
            (b"AT+CSQ\r", b"\r\n+CSQ: 21,0\r\n\r\nOK\r\n"),
            (b"AT+CIPSEND?\r", b"\r\n+CIPSEND: 1460\r\n\r\nOK\r\n"),
            (b"at+cgmi\r", b"\r\nMODEMSIM\r\n\r\nOK\r\n"),
            (b"at+cpas\r", b"\r\n+CPAS: 1\r\n\r\nOK\r\n"),
            (b"AT+CPIN?\r", b"\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"),
            (b"AT+CPIN=0000\r", b"\r\n+CME ERROR: 16\r\n"),
            (b"AT+CPIN=1234\r", b"\r\nOK\r\n"),
            (b"AT+CPAS\r", b"\r\n+CPAS: 0\r\n\r\nOK\r\n"),
            (b"AT+CMEE=1\r", b"\r\nOK\r\n"),
            (b"AT+CIPSPRT=0\r", b"\r\nOK\r\n"),
            (b"AT+CIPCSGP=1,net\r", b"\r\nOK\r\n"),
            (b"AT+CIPSTATUS\r", b"\r\n1 IP START\r\n"),
            (b"AT+NONSENSE\r", b"\r\nERROR\r\n"),
        ]
        for command, answer in dialogue:
            with self.subTest(command):
                self.assertEqual(port.exchange(command, answer), command + answer)
        self.assertEqual(st.commands(), [command[:-1].decode() for command, _ in dialogue])
        self.assertEqual(stat.S_IMODE(os.stat(st.sim.transcript).st_mode), 0o600)  # the PIN

    def test_connection_and_send_reach_the_server_and_the_reply_comes_after_the_latency(self):
        latency = 1.0
        st, port = self.start(["--prompt", "off", "--connect-time", "0.5", "--latency",
                               str(latency), "--no-echo", "--sim", "ready"])
        port.exchange(b"AT+CIPCSGP=1,net\r", b"OK\r\n")
        self.assertEqual(port.exchange(CONNECT, b"\r\nOK\r\n"), b"\r\nOK\r\n")
        self.assertEqual(port.read_until(b"CONNECT OK\r\n"), b"\r\nCONNECT OK\r\n")
        self.assertEqual(port.exchange(b"AT+CIPSTATUS\r", b"\r\n"), b"\r\n8 CONNECT OK\r\n")
        command = b"AT+CIPSEND=%d\r" % len(REQUEST)
        self.assertEqual(port.exchange(command, b"\r\nOK\r\n"), b"\r\nOK\r\n")
        self.assertEqual(port.exchange(REQUEST, b"SEND OK\r\n"), b"\r\nSEND OK\r\n")
        sent = time.monotonic()
        self.assertEqual(port.read_until(SUCCESS), SUCCESS)
        self.assertGreaterEqual(time.monotonic() - sent, latency - 0.05)
        self.assertEqual(port.exchange(b"AT+CIPCLOSE\r", b"OK\r\n"), b"\r\nCLOSE OK\r\n")
        self.assertEqual(st.tcp_sent(), REQUEST)
        self.assertEqual(st.rows(), [(1, 13, 2, 417)])

    def test_baud_paces_the_answers_byte_by_byte(self):
        st, port = self.start(["--baud", "9600"], server=False)
        answer = b"\r\n+CBC: 0,85,4100\r\n\r\nOK\r\n"
        self.assertEqual(port.exchange(b"AT+CBC\r", answer), b"AT+CBC\r" + answer)
        # The last byte's record is written just after the byte itself.
        records = st.wait_for(lambda rs: station.stream(rs, "out") == b"AT+CBC\r" + answer, 5.0)
        out = [record for record in records or st.records() if record["dir"] == "out"]
        self.assertEqual([len(record["data"]) for record in out], [1] * len(b"AT+CBC\r" + answer))
        # 10 bits a byte at 9600 baud. Each time is taken after its write, so a loaded machine
        # can stamp the first byte late and the span looks up to one byte shorter; unpaced, all
        # 27 bytes would go in one write within a fraction of that.
        self.assertGreaterEqual(out[-1]["t"] - out[0]["t"], (len(out) - 2) * 10 / 9600)

    def test_faults(self):
        send = b"AT+CIPSEND=%d\r" % len(REQUEST)
        context = b"AT+CIPCSGP=1,net\r"
        pin = (b"AT+CPIN=1234\r", b"\r\nOK\r\n")
        ready = [pin, (context, b"\r\nOK\r\n"), (CONNECT, b"\r\nOK\r\n"),
                 (b"", b"\r\nCONNECT OK\r\n"), (send, b"> ")]
        ready_lf = [(b"AT+CPIN=1234\r", b"\nOK\n"), (context, b"\nOK\n"), (CONNECT, b"\nOK\n"),
                    (b"", b"\nCONNECT OK\n"), (send, b"> ")]
        sent = (REQUEST, b"\r\nSEND OK\r\n")
        closed = b"\r\nCLOSED\r\n"
        stored = [(1, 13, 2, 417)]
        cases = [
            ("context rejected", ["--reject-context"], [pin, (context, b"\r\nERROR\r\n")], []),
            ("a SIM waiting for its PIN refuses the network", [],
             [(context, b"\r\n+CME ERROR: 11\r\n"), (b"AT+CMEE=0\r", b"\r\nOK\r\n"),
              (send, b"\r\nERROR\r\n")], []),
            ("CONNECT FAIL", ["--connect-fail", "1"],
             [*ready[:3], (b"", b"\r\nCONNECT FAIL\r\n"), (send, b"\r\nERROR\r\n")], []),
            ("server closes", [],
             [*ready, sent, (b"", SUCCESS + closed),
              (b"AT+CIPSTATUS\r", b"\r\n7 TCP CLOSED\r\n")], stored),
            ("module drops: the request arrives, its reply is lost", ["--drop-after", "1",
                                                                      "--drop-for", "0.5"],
             [*ready, (REQUEST, b"\r\nSEND OK\r\n\r\n+PDP: DEACT\r\n"),
              (context, b"\r\nERROR\r\n"), (b"", b""), (None, 0.6),
              (context, b"\r\nOK\r\n")], stored),
            ("module drops until two context commands were refused",
             ["--drop-after", "1", "--drop-for-contexts", "2"],
             [*ready, (REQUEST, b"\r\nSEND OK\r\n\r\n+PDP: DEACT\r\n"),
              (context, b"\r\nERROR\r\n"), (context, b"\r\nERROR\r\n"),
              (context, b"\r\nOK\r\n")], stored),
            ("a drop that needs a shut", ["--drop-after", "1", "--drop-for", "0",
                                          "--drop-needs-shut"],
             [*ready, (REQUEST, b"\r\nSEND OK\r\n\r\n+PDP: DEACT\r\n"),
              (context, b"\r\nERROR\r\n"), (b"AT+CIPSTATUS\r", b"\r\n9 PDP DEACT\r\n"),
              (context, b"\r\nERROR\r\n"), (b"AT+CIPSHUT\r", b"\r\nSHUT OK\r\n"),
              (b"AT+CIPSTATUS\r", b"\r\n0 IP INITIAL\r\n"), (context, b"\r\nOK\r\n")],
             stored),
            ("a shut ends the connection", [],
             [*ready[:4], (b"AT+CIPSHUT\r", b"\r\nSHUT OK\r\n"),
              (b"AT+CIPSTATUS\r", b"\r\n0 IP INITIAL\r\n"), (send, b"\r\nERROR\r\n")], []),
            ("send answered with exactly ERROR", ["--send-error", "--line-end", "lf"],
             [*ready_lf, (REQUEST, b"\nERROR\n")], []),
            ("silent after one command", ["--silent-after", "1"],
             [(b"AT\r", b"\r\nOK\r\n"), (b"AT\r", b"")], []),
            ("ESC cancels the data", [],
             [*ready, (REQUEST[:-1] + b"\x1b", b""), (b"AT+CIPSTATUS\r", b"\r\n8 CONNECT OK\r\n")],
             []),
            ("received data framed by +IPD", ["--ipd"],
             [*ready, sent, (b"", b"\r\n+IPD,%d:" % len(SUCCESS) + SUCCESS + closed)], stored),
            ("received data after a RECV FROM line", ["--recv-from"],
             [*ready, sent, (b"", b"\r\nRECV FROM:127.0.0.1:80\r\n" + SUCCESS + closed)], stored),
            ("both framings", ["--recv-from", "--ipd", "--line-end", "lf"],
             [*ready_lf, (REQUEST, b"\nSEND OK\n"),
              (b"", b"\nRECV FROM:127.0.0.1:80\n+IPD,%d:" % len(SUCCESS) + SUCCESS
               + b"\nCLOSED\n")], stored),
            ("an unsolicited line just before the reply",
             ["--unsolicited", "UNDER-VOLTAGE WARNNING"],
             [*ready, sent, (b"", b"\r\nUNDER-VOLTAGE WARNNING\r\n" + SUCCESS + closed)], stored),
            ("the reply before SEND OK", ["--reply-before-send-ok"],
             [*ready, (REQUEST, SUCCESS + b"\r\nSEND OK\r\n" + closed)], stored),
            ("a slow PIN", ["--pin-delay", "1.5"],
             [(b"AT+CPIN=1234\r", b""), (b"", b"\r\nOK\r\n"),
              (b"AT+CPIN?\r", b"\r\n+CPIN: READY\r\n\r\nOK\r\n")], []),
            # The reply takes a second, so that it comes after the connection command's answer.
            ("ALREADY CONNECT keeps the old connection and its late reply",
             ["--already-connect", "--latency", "1.0"],
             [*ready, sent, (CONNECT, b"\r\nALREADY CONNECT\r\n"), (b"", SUCCESS + closed)],
             stored),
            ("a restart", ["--restart-after", "1"],
             [*ready, (REQUEST, b"\r\nSEND OK\r\n\r\nRDY\r\n"),
              (b"AT+CIPSTATUS\r", b"\r\n0 IP INITIAL\r\n"),
              (b"AT+CPIN?\r", b"\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"),
              (context, b"\r\n+CME ERROR: 11\r\n"), pin, (context, b"\r\nOK\r\n"),
              (send, b"\r\nERROR\r\n")], stored),
            ("a restart during the attach", ["--restart-at-attach", "1"],
             [*ready[:3], (b"", b"\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: SIM PIN\r\n"),
              (b"AT+CIPSTATUS\r", b"\r\n0 IP INITIAL\r\n"), *ready[:4]], []),
            ("a busy SIM, then its report unasked", ["--sim-busy", "1"],
             [(b"AT+CPIN?\r", b"\r\n+CME ERROR: 14\r\n"),
              (b"AT+CPAS\r", b"\r\n+CPAS: 2\r\n\r\nOK\r\n"),
              (context, b"\r\n+CME ERROR: 14\r\n"), (b"", b"\r\n+CPIN: SIM PIN\r\n"),
              (b"AT+CPIN?\r", b"\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"), pin], []),
            ("the SIM's report cut in two", ["--sim-busy", "0.2", "--report-gap", "1",
                                             "--cmee", "0"],
             [(b"AT+CPIN?\r", b"\r\nERROR\r\n"), (b"", b"\r\n+CPIN: "),
              (b"", b"SIM PIN\r\n")], []),
            ("not attached for the first 1.5 s", ["--attach-time", "1.5", "--sim", "ready"],
             [(context, b"\r\nOK\r\n"), (CONNECT, b"\r\nERROR\r\n"),
              (CONNECT, b"\r\nERROR\r\n"), (None, 1.6), (CONNECT, b"\r\nOK\r\n"),
              (b"", b"\r\nCONNECT OK\r\n")], []),
            ("a silent restart brings echo and plain ERROR back", ["--silent-restart-after", "1"],
             [*ready, sent, (b"AT+CIPSTATUS\r", b"AT+CIPSTATUS\r\r\n0 IP INITIAL\r\n"),
              (context, context + b"\r\nERROR\r\n")], stored),
            ("a command the module does not know", ["--unknown", "cipsprt"],
             [(b"AT+CIPSPRT=0\r", b"\r\nERROR\r\n"), (b"AT+CIPSPRT?\r", b"\r\nERROR\r\n"),
              (b"AT+CMEE=1\r", b"\r\nOK\r\n")], []),
            ("manual receive left on", ["--manual-receive"],
             [*ready, sent, (b"", b"\r\n+CIPRXGET: 1\r\n" + closed),
              (b"AT+CIPRXGET?\r", b"\r\n+CIPRXGET: 1\r\n\r\nOK\r\n")], stored),
            ("manual receive turned off", ["--manual-receive"],
             [(b"AT+CIPRXGET=0\r", b"\r\nOK\r\n"), *ready, sent, (b"", SUCCESS + closed)],
             stored),
            ("a connection kept from a killed run", ["--kept-connection", "--already-connect",
                                                     "error"],
             [(b"AT+CPIN?\r", b"\r\n+CPIN: READY\r\n\r\nOK\r\n"),
              (b"AT+CIPSTATUS\r", b"\r\n8 CONNECT OK\r\n"),
              (CONNECT, b"\r\nERROR\r\n\r\nALREADY CONNECT\r\n"), (send, b"> "), sent,
              (b"", SUCCESS + closed)], stored),
        ]
        for name, args, dialogue, rows in cases:
            with self.subTest(name):
                st, port = self.start(["--no-echo", "--connect-time", "0.2", "--latency", "0.2",
                                       *args], ["--close-after", "1"])
                for command, answer in dialogue:
                    if command is None:
                        time.sleep(answer)
                        continue
                    self.assertEqual(port.exchange(command, answer, timeout=5.0 if answer else 0.5),
                                     answer, command)
                # The server stores a request on its own time: a lost reply gives no sign of it.
                deadline = time.monotonic() + 5.0
                while st.rows() != rows and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(st.rows(), rows)

class ReplayTest(unittest.TestCase):
    def replay(self, trace, args=()):
        """A simulator playing the trace; its process and the uploader's end of the port."""
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        path = Path(tmp.name) / "trace.jsonl"
        path.write_text("".join(json.dumps(record) + "\n" for record in trace))
        sim = station.start_sim(tmp.name, ["--replay", path, *args], lifetime=60)
        self.addCleanup(sim.stop)
        return sim, Port(sim.link)

    def ended(self, sim, port):
        """The simulator's exit code and report, once the port is closed."""
        port.close()
        return sim.popen.wait(10), sim.log()

    def test_replays_the_recorded_answers_and_reports_the_first_difference(self):
        status = (b"AT+CIPSTATUS\r", b"\r\n8 CONNECT OK\r\n\r\nCLOSED\r\n")
        recorded = [(b"AT\r", b"\r\nOK\r\n"), (b"AT+CPIN=9876\r", b"\r\nOK\r\n"), status]
        cases = [
            ("as recorded, another PIN of the same length", ["--run", "2"], recorded, 0, ""),
            ("the last run by default", [], recorded, 0, ""),
            ("the first run", ["--run", "1"], [(b"AT\r", b"\r\nERROR\r\n")], 0, ""),
            ("a longer PIN", [], [recorded[0], (b"AT+CPIN=98765\r", b"")], 3,
             'at byte 15 (byte 12 of write 2, AT+CPIN=****): expected "\\r", got "*"'),
            ("a changed command", [], [*recorded[:2], (b"AT+CIPSEND=5\r", b"")], 3,
             'at byte 23 (byte 7 of write 3, AT+CIPSTATUS): expected "TATUS\\r", '
             'got "END=5\\r"'),
            ("a command past the recording", [], [*recorded, (b"AT\r", b"")], 3,
             'at byte 29 (byte 0 of write 4): expected the end of the writes, got "AT\\r"'),
            ("the port closed early", [], recorded[:1], 4,
             'the uploader wrote 3 of the 29 bytes of run 2 of '),
        ]
        for name, args, dialogue, code, report in cases:
            with self.subTest(name):
                sim, port = self.replay(TRACE, args)
                for command, answer in dialogue:
                    self.assertEqual(port.exchange(command, answer, 5.0 if answer else 1.0),
                                     answer, command)
                exit_code, log = self.ended(sim, port)
                self.assertEqual(exit_code, code)
                if report:
                    self.assertIn(report, log)
                else:
                    self.assertEqual(log, "")

    def test_an_answer_keeps_its_delay_after_the_write(self):
        sim, port = self.replay(TRACE)
        port.exchange(b"AT\r", b"\r\nOK\r\n")
        written = time.monotonic()
        self.assertEqual(port.exchange(b"AT+CPIN=1234\r", b"\r\nOK\r\n"), b"\r\nOK\r\n")
        self.assertGreaterEqual(time.monotonic() - written, PIN_DELAY - 0.01)

    def test_a_transcript_of_the_simulator_replays(self):
        dialogue = [b"AT+CBC\r", b"AT+CPIN?\r", b"AT+CPIN=1234\r", b"AT+CIPCSGP=1,net\r",
                    b"AT+CIPSTATUS\r", b"AT+NONSENSE\r"]
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        live = station.start_sim(tmp.name, lifetime=60)
        self.addCleanup(live.stop)
        port = Port(live.link)
        answers = [port.exchange(command, b"OK\r\n" if command != b"AT+NONSENSE\r"
                                 else b"ERROR\r\n") for command in dialogue]
        port.close()
        live.stop()
        sim, port = self.replay(live.records())
        for command, answer in zip(dialogue, answers):
            self.assertEqual(port.exchange(command, answer), answer, command)
        self.assertEqual(self.ended(sim, port), (0, ""))


if __name__ == "__main__":
    unittest.main()
