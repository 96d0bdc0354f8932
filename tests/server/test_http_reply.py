"""The tests' HTTP reply reader on each framing HTTP allows, from a socket and from bytes."""

import socket
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from http_reply import Incomplete, read_reply, read_to_close, split_replies  # noqa: E402

HEAD_413 = b"HTTP/1.1 413 Request Entity Too Large\r\n"
CASES = [
    ("length", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK", 200, b"OK"),
    ("length in odd case, no space",
     b"HTTP/1.1 200 OK\r\ncontent-length:2\r\nServer: x\r\n\r\nOK", 200, b"OK"),
    ("chunked with an extension and a trailer",
     b"HTTP/1.1 200 Fine\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"1;x=y\r\nO\r\n1\r\nK\r\n0\r\nX-T: 1\r\n\r\n", 200, b"OK"),
    ("up to the close", HEAD_413 + b"Connection: close\r\n\r\n<html>too large</html>", 413,
     b"<html>too large</html>"),
    ("no body on 204", b"HTTP/1.1 204 No Content\r\n\r\n", 204, b""),
]


class HttpReplyTest(unittest.TestCase):
    def test_each_framing_from_a_socket_and_from_bytes(self):
        for name, raw, status, body in CASES:
            with self.subTest(name):
                closes = b"Content-Length" not in raw.title() and b"chunked" not in raw
                rest = b"" if closes else raw  # a second reply stays on the connection
                ours, theirs = socket.socketpair()
                with ours, theirs:
                    theirs.sendall(raw + rest)
                    if closes:
                        theirs.shutdown(socket.SHUT_WR)
                    ours.settimeout(5)
                    reply = read_reply(ours)
                    self.assertEqual((reply.raw, reply.status, reply.body), (raw, status, body))
                    self.assertEqual(ours.gettimeout(), 5)
                    if rest:
                        self.assertEqual(read_reply(ours).raw, rest)
                replies = split_replies(raw + rest)
                self.assertEqual([r.raw for r in replies], [raw, rest] if rest else [raw])

    def test_what_is_not_a_whole_reply(self):
        cases = [("head cut short", b"HTTP/1.1 200 OK\r\nContent-Le"),
                 ("body cut short", b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nOK"),
                 ("last chunk missing", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        b"2\r\nOK\r\n"),
                 ("not a status line", b"HELLO\r\n\r\n")]
        for name, raw in cases:
            with self.subTest(name):
                self.assertIsNone(split_replies(raw))
                ours, theirs = socket.socketpair()
                with ours, theirs:
                    theirs.sendall(raw)
                    theirs.shutdown(socket.SHUT_WR)
                    with self.assertRaises(Incomplete):
                        read_reply(ours, timeout=5)

    def test_every_read_is_bounded(self):
        ours, theirs = socket.socketpair()
        with ours, theirs:
            theirs.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nOK")
            with self.assertRaises(TimeoutError):
                read_reply(ours, timeout=0.5)
            with self.assertRaises(TimeoutError):
                read_to_close(ours, timeout=0.5)


if __name__ == "__main__":
    unittest.main()
