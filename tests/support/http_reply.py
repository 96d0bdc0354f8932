"""HTTP/1.1 replies read as the protocol frames them, so that a test holds for any server that
keeps to it: a body is Content-Length bytes when the reply has that header, chunks when it is
chunked, else everything up to the server's close. Every read is bounded by a deadline."""

import socket
import time
from typing import NamedTuple

READ_TIMEOUT = 10.0


class Reply(NamedTuple):
    raw: bytes  # the bytes as they came, head and framed body
    status: int
    headers: list  # (lower-case name, value) pairs as bytes, in the server's order
    body: bytes  # the body, chunks joined

    def header(self, name):
        """The value of header name (any case), None when the reply has none."""
        values = [value for key, value in self.headers if key == name.lower().encode()]
        return values[0] if values else None


class _Source:
    """Bytes from a socket, taken no further than asked, so that a reply read leaves the next
    one on the connection; or from bytes already read."""

    def __init__(self, sock=None, data=b"", timeout=READ_TIMEOUT):
        self.sock, self.data, self.taken = sock, data, b""
        self.deadline = time.monotonic() + timeout

    def _more(self, size):
        if self.sock is None:
            return b""
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no whole HTTP reply within the deadline: {self.taken!r}")
        self.sock.settimeout(left)
        return self.sock.recv(size)

    def take(self, size):
        """Up to size bytes; fewer only where the data ends."""
        while len(self.data) < size:
            chunk = self._more(size - len(self.data))
            if not chunk:
                break
            self.data += chunk
        part, self.data = self.data[:size], self.data[size:]
        self.taken += part
        return part

    def line(self):
        """One line with its CR LF; without it where the data ends."""
        found = b""
        while not found.endswith(b"\r\n"):
            byte = self.take(1)
            if not byte:
                break
            found += byte
        return found

    def rest(self):
        found = b""
        while chunk := self.take(65536):
            found += chunk
        return found


class Incomplete(Exception):
    """The data ended before a whole reply."""


def _exact(source, size):
    part = source.take(size)
    if len(part) < size:
        raise Incomplete(source.taken)
    return part


def _head(source):
    status_line = source.line()
    if not status_line.endswith(b"\r\n"):
        raise Incomplete(source.taken)
    parts = status_line.split(b" ", 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/") or not parts[1].isdigit():
        raise Incomplete(source.taken)
    headers = []
    while (line := source.line()) != b"\r\n":
        if not line.endswith(b"\r\n"):
            raise Incomplete(source.taken)
        name, _, value = line[:-2].partition(b":")
        headers.append((name.strip().lower(), value.strip()))
    return int(parts[1]), headers


def _chunked(source):
    body = b""
    while True:
        size_line = source.line()
        if not size_line.endswith(b"\r\n"):
            raise Incomplete(source.taken)
        size = int(size_line.split(b";")[0].strip(), 16)
        if size == 0:
            while (trailer := source.line()) != b"\r\n":
                if not trailer.endswith(b"\r\n"):
                    raise Incomplete(source.taken)
            return body
        body += _exact(source, size)
        if _exact(source, 2) != b"\r\n":
            raise Incomplete(source.taken)


def _reply(source):
    status, headers = _head(source)
    reply = Reply(b"", status, headers, b"")
    coding = (reply.header("Transfer-Encoding") or b"").lower()
    length = reply.header("Content-Length")
    if status < 200 or status in (204, 304):
        body = b""
    elif coding.endswith(b"chunked"):
        body = _chunked(source)
    elif length is not None:
        body = _exact(source, int(length))
    else:
        body = source.rest()
    return reply._replace(raw=source.taken, body=body)


def _bounded(read, sock, timeout):
    """read on sock within timeout seconds, by default the socket's own time-out taken as the
    bound of the whole read; the socket keeps its time-out."""
    kept = sock.gettimeout()
    try:
        return read(_Source(sock, timeout=timeout or kept or READ_TIMEOUT))
    finally:
        sock.settimeout(kept)


def read_reply(sock, timeout=None):
    """The next reply on sock. Raises Incomplete when the server closes before a whole one,
    TimeoutError when none is whole within the time-out (see _bounded)."""
    return _bounded(_reply, sock, timeout)


def split_replies(answer):
    """The replies that make up answer, all bytes a server sent before it closed; None when
    answer is not whole replies."""
    source = _Source(data=answer)
    replies = []
    try:
        while source.data:
            source.taken = b""
            replies.append(_reply(source))
    except (Incomplete, ValueError):
        return None
    return replies


def read_to_close(sock, timeout=None):
    """Every byte up to the server's close, within the time-out (see _bounded)."""
    return _bounded(_Source.rest, sock, timeout)
