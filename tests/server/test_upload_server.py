"""The reference upload server, driven over loopback with the uploader's exact bytes."""

import shutil
import socket
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import http_reply  # noqa: E402
import station  # noqa: E402
import upload_peer_cases  # noqa: E402
from http_reply import read_reply  # noqa: E402
from upload_requests import (ODD_PASSWORD, SUCCESS, TIMED_OUT, body, exchange,  # noqa: E402
                             exchange_all, request, statuses)

sys.path.insert(0, str(station.REPO / "server"))
import station_passwords  # noqa: E402


class UploadServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.server = station.start_server(self.tmp.name, {1: station.PASSWORD, 2: ODD_PASSWORD},
                                           ["--idle-timeout", "1"], lifetime=60)

    def tearDown(self):
        self.server.stop()
        self.tmp.cleanup()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.server.port), timeout=5)

    def rows(self):
        return station.db_rows(self.server.db)

    def test_two_requests_on_one_connection(self):
        with self.connect() as sock:
            sock.sendall(request(body(13, 2, 417)))
            self.assertEqual(read_reply(sock).raw, SUCCESS)
            sock.sendall(request(body(-1, 3, -2147483648, ODD_PASSWORD, station_id=2)))
            self.assertEqual(read_reply(sock).raw, SUCCESS)
        self.assertEqual(self.rows(), [(1, 13, 2, 417), (2, -1, 3, -2147483648)])

    def test_same_line_twice_is_stored_once(self):
        for _ in range(2):  # a resend after a lost reply comes on a new connection
            with self.connect() as sock:
                sock.sendall(request(body(13, 2, 417)))
                self.assertEqual(read_reply(sock).raw, SUCCESS)
        self.assertEqual(self.rows(), [(1, 13, 2, 417)])

    def test_malformed_requests_get_400_and_one_log_line(self):
        # HTTP itself is each server's own (server/CONTRACT.md): these are the reference
        # server's parser's cases.
        good = request(body(13, 2, 417))
        length = f"Content-Length:{len(body(13, 2, 417))}".encode()
        cases = [
            ("byte 0xFF in the target", good.replace(b"/gsm/process.php", b"/gsm/pro\xffcess.php")),
            ("unclosed IPv6 host", good.replace(b"/gsm/", b"http://[::1/gsm/")),
            ("length in Latin-1 superscript", good.replace(length, b"Content-Length:\xb2")),
            ("length in Arabic-Indic digits", good.replace(length, "Content-Length:\u0664"
                                                           .encode())),
            ("signed length", good.replace(length, length.replace(b":", b":+"))),
            ("length twice", good.replace(length, length + b"\r\n" + length)),
            ("chunked body", good.replace(length, b"Transfer-Encoding:chunked")),
            ("no length", good.replace(length + b"\r\n", b"")),
            ("no host", good.replace(b"Host:localhost\r\n", b"")),
            ("header without colon", good.replace(b"Accept:", b"Accept ")),
            ("folded header", good.replace(b"Accept:", b" Accept:")),
            ("byte 0xFF in a header name", good.replace(b"Accept:", b"Acc\xffept:")),
            ("lower-case method", good.replace(b"POST", b"post")),
            ("HTTP/2.0", good.replace(b"HTTP/1.1", b"HTTP/2.0")),
            ("body not ASCII", good.replace(b"data=417", b"data=4\xb27")),
            ("password not UTF-8", request(body(13, 2, 417).replace(station.PASSWORD, "%ff"))),
            ("cut short in the headers", good[:40]),
            ("cut short in the body", good[:-8]),
        ]
        for name, data in cases:
            with self.subTest(name):
                lines = len(self.server.log().splitlines())
                answer = exchange(self.server.port, data)
                self.assertEqual(statuses(answer, counted=True), [400], answer)
                self.assertNotIn(b"OK", answer)
                log = self.server.log().splitlines()[lines:]
                self.assertEqual(len(log), 1, log)
                self.assertRegex(log[0], r"^\S+ 127\.0\.0\.1:[0-9]+ station=\S+ 400 [a-zA-Z]")
        self.assertEqual(self.rows(), [])
        self.test_two_requests_on_one_connection()

    def test_an_idle_connection_is_closed(self):
        with self.connect() as sock:
            self.assertEqual(sock.recv(1), b"")  # the server's 1 s idle limit, within 5 s


class HostileClientTest(unittest.TestCase):
    """Clients that are slow on purpose, come all at once or push a limit; each test its own
    server."""

    def start(self, *args):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        server = station.start_server(tmp.name, {1: station.PASSWORD, 3: station_passwords.
                                                 hash_password(upload_peer_cases.STRONG_PASSWORD)},
                                      args, lifetime=100)
        self.addCleanup(server.stop)
        return server

    def connect(self, server, timeout=20):
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=timeout)
        self.addCleanup(sock.close)
        return sock

    def test_slow_clients_cannot_hold_every_slot(self):
        server = self.start()  # 32 slots, 16 of them for one address, a 30 s deadline
        slow = [self.connect(server) for _ in range(40)]
        for sock in slow[::2]:
            sock.sendall(b"P")  # a request begun and never ended; the others send nothing
        upload = self.connect(server)
        started = time.monotonic()
        upload.sendall(request(body(13, 2, 417)))
        self.assertEqual(read_reply(upload).raw, SUCCESS)  # well before any deadline could help
        print(f"answered {time.monotonic() - started:.2f} s after 40 slow clients",
              file=sys.stderr)
        # A slow one is evicted when they hold the slots of the address by the time the
        # upload arrives; either way the upload goes first.
        evicted = [sock for sock in slow if self.answer_so_far(sock)]
        for sock in evicted:
            sock.settimeout(5)
            self.assertEqual(http_reply.read_to_close(sock), TIMED_OUT)
        self.assertEqual(station.db_rows(server.db), [(1, 13, 2, 417)])

    @staticmethod
    def answer_so_far(sock):
        sock.setblocking(False)
        try:
            return sock.recv(1, socket.MSG_PEEK)
        except BlockingIOError:
            return b""

    def test_a_request_must_arrive_whole_within_the_deadline(self):
        server = self.start("--request-timeout", "1", "--idle-timeout", "60")
        sock = self.connect(server)
        sock.settimeout(0.2)
        answer = b""
        for byte in request(body(13, 2, 417)):  # each byte well within the idle time-out
            sock.sendall(bytes([byte]))
            try:
                answer = sock.recv(4096)
                break
            except TimeoutError:
                pass
        sock.settimeout(5)
        self.assertEqual(answer + http_reply.read_to_close(sock), TIMED_OUT)
        self.assertEqual(station.db_rows(server.db), [])

    def test_empty_lines_and_a_kept_connection_do_not_start_the_deadline(self):
        server = self.start("--request-timeout", "1", "--idle-timeout", "60")
        sock = self.connect(server)
        sock.sendall(b"\r\n")
        time.sleep(1.5)
        sock.sendall(request(body(13, 2, 417)))
        self.assertEqual(read_reply(sock).raw, SUCCESS)
        time.sleep(1.5)
        sock.sendall(request(body(13, 2, 418)))
        self.assertEqual(read_reply(sock).raw, SUCCESS)
        self.assertEqual(station.db_rows(server.db), [(1, 13, 2, 417), (1, 13, 2, 418)])

    def test_a_length_of_thousands_of_digits_is_weighed_not_converted(self):
        server = self.start("--max-header", "20000")  # room for a 5000-digit header
        form = body(13, 2, 417)
        cases = [("too large", "9" * 5000, 413),
                 ("leading zeros", "0" * 5000 + str(len(form)), 200)]
        for name, length, status in cases:
            with self.subTest(name):
                self.assertEqual(statuses(exchange(server.port, request(form, length=length)),
                                          counted=True),
                                 [status])
        self.assertNotIn("Traceback", server.log())
        self.assertEqual(station.db_rows(server.db), [(1, 13, 2, 417)])

    def test_a_burst_of_200_uploads_is_served_in_full(self):
        # A tool's password: first checks at once of a weak one count as failures until they
        # pass.
        server = self.start()
        lines = [(3, hour, block, 1000 + hour * 10 + block) for hour in range(20)
                 for block in range(10)]
        answers = exchange_all(server.port, [request(body(*line[1:], upload_peer_cases.
                                                          STRONG_PASSWORD, 3))
                                             for line in lines], 60)
        self.assertEqual(answers, [SUCCESS] * len(lines))
        self.assertEqual(sorted(station.db_rows(server.db)), lines)


class ReferenceServerPeerTest(upload_peer_cases.PeerCases, unittest.TestCase):
    LONGEST_REPLY = 50  # a station's first read window
    def start_peer(self, folder, stations, database):
        if database:
            shutil.copy(database, Path(folder) / "uploads.db")
        return station.start_server(folder, stations, lifetime=200)

    def log(self):
        return self.peer.log()


if __name__ == "__main__":
    unittest.main()
