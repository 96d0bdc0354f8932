"""The module simulator, driven over its pseudo-terminal like the uploader drives a module."""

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
        st, port = self.start(["--prompt", "off", "--connect-time", "0.5", "--latency", str(latency),
                               "--no-echo"])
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
        out = [record for record in st.records() if record["dir"] == "out"]
        self.assertEqual([len(record["data"]) for record in out], [1] * len(b"AT+CBC\r" + answer))
        # 10 bits a byte at 9600 baud. Each time is taken after its write, so a loaded machine
        # can stamp the first byte late and the span looks up to one byte shorter; unpaced, all
        # 27 bytes would go in one write within a fraction of that.
        self.assertGreaterEqual(out[-1]["t"] - out[0]["t"], (len(out) - 2) * 10 / 9600)

    def test_faults(self):
        send = b"AT+CIPSEND=%d\r" % len(REQUEST)
        ready = [(b"AT+CIPCSGP=1,net\r", b"\r\nOK\r\n"), (CONNECT, b"\r\nOK\r\n"),
                 (b"", b"\r\nCONNECT OK\r\n"), (send, b"> ")]
        stored = [(1, 13, 2, 417)]
        cases = [
            ("context rejected", ["--reject-context"], [(b"AT+CIPCSGP=1,net\r", b"\r\nERROR\r\n")],
             []),
            ("CONNECT FAIL", ["--connect-fail", "1"],
             [*ready[:2], (b"", b"\r\nCONNECT FAIL\r\n"), (send, b"\r\nERROR\r\n")], []),
            ("server closes", [],
             [*ready, (REQUEST, b"\r\nSEND OK\r\n"), (b"", SUCCESS + b"\r\nCLOSED\r\n"),
              (b"AT+CIPSTATUS\r", b"\r\n7 TCP CLOSED\r\n")], stored),
            ("module drops: the request arrives, its reply is lost", ["--drop-after", "1",
                                                                      "--drop-for", "0.5"],
             [*ready, (REQUEST, b"\r\nSEND OK\r\n\r\n+PDP: DEACT\r\n"),
              (b"AT+CIPCSGP=1,net\r", b"\r\nERROR\r\n"), (b"", b""), (None, 0.6),
              (b"AT+CIPCSGP=1,net\r", b"\r\nOK\r\n")], stored),
            ("module drops until two context commands were refused",
             ["--drop-after", "1", "--drop-for-contexts", "2"],
             [*ready, (REQUEST, b"\r\nSEND OK\r\n\r\n+PDP: DEACT\r\n"),
              (b"AT+CIPCSGP=1,net\r", b"\r\nERROR\r\n"), (b"AT+CIPCSGP=1,net\r", b"\r\nERROR\r\n"),
              (b"AT+CIPCSGP=1,net\r", b"\r\nOK\r\n")], stored),
            ("send answered with exactly ERROR", ["--send-error", "--line-end", "lf"],
             [(b"AT+CIPCSGP=1,net\r", b"\nOK\n"), (CONNECT, b"\nOK\n"), (b"", b"\nCONNECT OK\n"),
              (send, b"> "), (REQUEST, b"\nERROR\n")], []),
            ("silent after one command", ["--silent-after", "1"],
             [(b"AT\r", b"\r\nOK\r\n"), (b"AT\r", b"")], []),
        ]
        for name, args, dialogue, rows in cases:
            with self.subTest(name):
                st, port = self.start(["--no-echo", "--connect-time", "0.2", "--latency", "0.2",
                                       *args], ["--close-after", "1"])
                for command, answer in dialogue:
                    if command is None:
                        time.sleep(answer)
                        continue
                    self.assertEqual(port.exchange(command, answer, timeout=2.0 if answer else 0.5),
                                     answer, command)
                # The server stores a request on its own time: a lost reply gives no sign of it.
                deadline = time.monotonic() + 5.0
                while st.rows() != rows and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(st.rows(), rows)


if __name__ == "__main__":
    unittest.main()
