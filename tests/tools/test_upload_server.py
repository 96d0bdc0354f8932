"""The reference upload server, driven over loopback with the uploader's exact bytes."""

import socket
import sys
import tempfile
import unittest
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402

SUCCESS = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"
ODD_PASSWORD = "p&ss=w%d"  # percent-encoded in the body, as the uploader does


def body(hour, block, data, password=station.PASSWORD, station_id=1):
    password = urllib.parse.quote(password, safe="")
    return f"station_id={station_id}&password={password}&hour={hour}&block_id={block}&data={data}"


def request(form, path="/gsm/process.php", length=None):
    """The uploader's request: no space after the colons, CR LF after the uncounted body."""
    length = len(form) if length is None else length
    return (f"POST {path} HTTP/1.1\r\nHost:localhost\r\nAccept:text/html\r\n"
            "Content-Type:application/x-www-form-urlencoded\r\n"
            f"Content-Length:{length}\r\n\r\n{form}\r\n").encode()


def read_reply(sock):
    """One reply: the head up to its empty line, then Content-Length bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1)
        if not chunk:
            return data
        data += chunk
    length = int(data.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
    while len(data) < data.index(b"\r\n\r\n") + 4 + length:
        data += sock.recv(1)
    return data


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
            self.assertEqual(read_reply(sock), SUCCESS)
            sock.sendall(request(body(-1, 3, -2147483648, ODD_PASSWORD, station_id=2)))
            self.assertEqual(read_reply(sock), SUCCESS)
        self.assertEqual(self.rows(), [(1, 13, 2, 417), (2, -1, 3, -2147483648)])

    def test_same_line_twice_is_stored_once(self):
        for _ in range(2):  # a resend after a lost reply comes on a new connection
            with self.connect() as sock:
                sock.sendall(request(body(13, 2, 417)))
                self.assertEqual(read_reply(sock), SUCCESS)
        self.assertEqual(self.rows(), [(1, 13, 2, 417)])

    def test_bad_requests_are_refused_without_ok_and_the_server_goes_on(self):
        good = body(13, 2, 417)
        cases = [
            ("wrong password", request(body(13, 2, 417, "wrongpwd")), 403),
            ("unknown station", request(body(13, 2, 417, station_id=7)), 403),
            ("data not a number", request(good.replace("417", "4x7")), 400),
            ("data out of range", request(good.replace("417", "2147483648")), 400),
            ("field missing", request(good.replace("&hour=13", "")), 400),
            ("field twice", request(good.replace("&hour=13", "&data=1")), 400),
            ("unknown field", request(good + "&extra=1"), 400),
            ("not a request", b"HELLO\r\n\r\n", 400),
            ("body too large", request(good, length=100000), 413),
            ("header too large", request(good).replace(b"Accept:", b"X:" + b"a" * 5000 + b"\r\nA:"),
             413),
            ("other path", request(good, path="/index.php"), 404),
        ]
        for name, data, status in cases:
            with self.subTest(name), self.connect() as sock:
                sock.sendall(data)
                answer = read_reply(sock)
                self.assertTrue(answer.startswith(f"HTTP/1.1 {status} ".encode()), answer)
                self.assertNotIn(b"OK", answer)
                self.assertLessEqual(len(answer), 50)
        self.assertEqual(self.rows(), [])
        self.test_two_requests_on_one_connection()

    def test_an_idle_connection_is_closed(self):
        with self.connect() as sock:
            self.assertEqual(sock.recv(1), b"")  # the server's 1 s idle limit, within 5 s


if __name__ == "__main__":
    unittest.main()
