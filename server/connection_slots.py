"""The upload server's connections: the slots that serve them, one thread each, and the
waiting room of those accepted without a slot yet.

A slot is held only so long: at most --max-per-address of them by one address, and while a
connection with a whole request waits, a holder that is slow (waits on its client) is evicted
with a 408, one that has held its slot for --max-hold is closed after its current request. A
connection in the waiting room whose request (head and body) is whole goes first, then the one
whose address holds the fewest slots, then the one that came first; so slow and fast clients
alike leave a station its turn. Wherever it waits, a request that is not whole within the
request time-out, or that comes slower than --min-rate from its first byte on, gets a 408.
"""

import collections
import ipaddress
import re
import select
import selectors
import socket
import threading
import time

RECEIVE_SIZE = 4096
RATE_START = 5.0  # seconds after its first byte from which a request must keep --min-rate
LINGER = 1.0  # seconds for which a connection the server ends still takes the client's bytes
EVICTED = "evicted to make room for a new connection"
TIMED_OUT = b"HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n"
CONTENT_LENGTH = re.compile(rb"\ncontent-length:[ \t]*([0-9]{1,20})[ \t]*\r?\n", re.IGNORECASE)


class HttpError(Exception):
    """A request that gets the status as its answer; framing_lost ends the connection; why
    goes to the log."""

    def __init__(self, status, framing_lost=False, why=""):
        super().__init__(status)
        self.status = status
        self.framing_lost = framing_lost
        self.why = why


class Connection:
    """A client in a slot: buffered reads whose waits end at the idle time-out, or at the
    deadline while a request is arriving, and the state that eviction looks at."""

    def __init__(self, sock, address, settings, status=False):
        self.sock, self.address, self.status = sock, address, status  # status: its listener's
        self.idle_timeout, self.request_timeout = settings.idle_timeout, settings.request_timeout
        self.min_rate = settings.min_rate
        self.buffer = b""
        self.received = 0  # bytes in all
        self.ended = False  # the client has closed its side
        self.first_byte = None  # when the request at hand began to come, in the waiting room
        self.began = None  # the first byte of the request arriving, None between requests
        self.counted = 0  # self.received before that request's first byte
        self.since = time.monotonic()  # start of the unfinished request or of the idle spell
        self.idle = False  # kept alive after a reply, no request begun since
        self.busy = False  # a whole request being answered
        self.waiting = False  # blocked on the client, everything received taken
        self.evicted = False
        self.connected = time.monotonic()
        self.retiring = False  # to close after its current request, as others wait for a slot

    def begin_request(self, now):
        self.began = self.first_byte or now
        self.first_byte = None
        self.counted = self.received - len(self.buffer)

    def end_request(self):
        self.began = None

    def deadline(self):
        """When the request arriving is over its time: the request time-out after its first
        byte, or earlier where its bytes so far fall below the minimum rate; None while idle."""
        if self.began is None:
            return None
        return request_deadline(self.began, self.received - self.counted, self.request_timeout,
                                self.min_rate)

    def fill(self):
        """Receives more bytes into the buffer; False at the end of the stream."""
        if self.ended:
            return False
        timeout, deadline = self.idle_timeout, self.deadline()
        if deadline is not None:
            timeout = min(timeout, deadline - time.monotonic())
        self.waiting = True
        try:
            if timeout <= 0:
                raise TimeoutError
            self.sock.settimeout(timeout)
            chunk = self.sock.recv(RECEIVE_SIZE)
        except TimeoutError:
            if deadline is None:
                raise  # an idle connection is just closed
            raise HttpError(408, framing_lost=True, why=self.late()) from None
        finally:
            self.waiting = False
        if not chunk and self.evicted:
            raise HttpError(408, framing_lost=True, why=EVICTED)
        self.buffer += chunk
        self.received += len(chunk)
        self.ended = not chunk
        return bool(chunk)

    def late(self):
        if time.monotonic() >= self.began + self.request_timeout:
            return "request not whole in time"
        return f"request slower than {self.min_rate:g} bytes/s"

    def skip_empty_lines(self, limit):
        """Drops empty lines, up to limit bytes of them; False when the stream ends first.

        A client may send CR LF after a body that its Content-Length does not count.
        """
        skipped = 0
        while skipped <= limit:
            if self.buffer.startswith((b"\n", b"\r\n")):
                size = self.buffer.index(b"\n") + 1
                skipped += size
                self.buffer = self.buffer[size:]
            elif self.buffer not in (b"", b"\r"):
                return True
            elif not self.fill():
                return False
        raise HttpError(413, framing_lost=True, why="empty lines over the limit")

    def readline(self, limit):
        """Up to limit bytes through the next LF; fewer at the end of the stream."""
        while (b"\n" not in self.buffer[:limit] and len(self.buffer) < limit
               and self.fill()):
            pass
        return self._take(self.buffer.find(b"\n", 0, limit) + 1 or limit)

    def read(self, size):
        """size bytes; fewer at the end of the stream."""
        while len(self.buffer) < size and self.fill():
            pass
        return self._take(size)

    def _take(self, size):
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def send(self, data):
        self.sock.settimeout(self.request_timeout)
        self.sock.sendall(data)

    def linger(self):
        """Ends the connection after the last reply. Bytes the client sent that were never
        read would turn the close into a reset, which can destroy the reply before the client
        reads it; so what still comes is taken and dropped for a moment."""
        self.sock.shutdown(socket.SHUT_WR)
        end = time.monotonic() + LINGER
        while (left := end - time.monotonic()) > 0:
            self.sock.settimeout(left)
            if not self.sock.recv(RECEIVE_SIZE):
                return


class Slots:
    """The connections served at once, and the state changes of each under one lock."""

    def __init__(self, count, per_address, grace, hold):
        self.count, self.per_address, self.grace, self.hold = count, per_address, grace, hold
        self.holders = set()
        self.held = collections.Counter()  # address -> slots it holds
        self.changed = threading.Condition()

    def take(self, connection):
        with self.changed:
            connection.since = time.monotonic()  # its grace counts from here, not its wait
            self.holders.add(connection)
            self.held[connection.address[0]] += 1

    def release(self, connection):
        with self.changed:
            self.holders.discard(connection)
            self.held[connection.address[0]] -= 1
            if not self.held[connection.address[0]]:
                del self.held[connection.address[0]]
            self.changed.notify_all()

    def begin_request(self, connection):
        with self.changed:
            connection.since = time.monotonic()
            connection.begin_request(connection.since)
            connection.idle = False

    def begin_answer(self, connection):
        """False when the connection has been evicted: its request is then left undone."""
        with self.changed:
            connection.busy = not connection.evicted
            return connection.busy

    def end_request(self, connection):
        with self.changed:
            connection.since = time.monotonic()
            connection.end_request()
            connection.idle = True
            connection.busy = False

    def held_by(self, address):
        with self.changed:
            return self.held[address]

    def room_for(self, address):
        with self.changed:
            return len(self.holders) < self.count and self.held[address] < self.per_address

    def make_room(self, address):
        """For a connection of address whose request is whole: unless a holder is on its way
        out already, evicts one of those that would make room for it (its own address's when
        that holds its share) that waits on its client for the grace time (the one whose
        unfinished request is oldest, else the one idle the longest), else asks the one that
        has held its slot longest, if for --max-hold, to close after its current request."""
        with self.changed:
            if any(holder.evicted or holder.retiring for holder in self.holders):
                return
            pool = (self.holders if self.held[address] < self.per_address else
                    [holder for holder in self.holders if holder.address[0] == address])
            now = time.monotonic()
            slow = [holder for holder in pool
                    if holder.waiting and not holder.busy and now - holder.since >= self.grace
                    and not unread_bytes_waiting(holder.sock)]
            if slow:
                self._end(min(slow, key=lambda holder: (holder.idle, holder.since)), True)
                return
            old = [holder for holder in pool if now - holder.connected >= self.hold]
            if old:
                oldest = min(old, key=lambda holder: holder.connected)
                oldest.retiring = True
                if oldest.idle and oldest.waiting and not unread_bytes_waiting(oldest.sock):
                    self._end(oldest, False)

    @staticmethod
    def _end(connection, evicted):
        """Wakes the connection's thread, which sends an evicted one a 408 and ends a retired
        idle one without a word."""
        connection.evicted = evicted
        try:
            connection.sock.shutdown(socket.SHUT_RD)
        except OSError:
            pass  # already gone: its thread frees the slot anyway


class WaitingRoom:
    """Connections accepted without a slot yet, in the order they came. Their bytes are read
    here as they come (behind a proxy's PROXY header first, which names the client), until the
    request is whole; one whose request is not whole in time gets a 408 and is closed, as is one
    that waits longer than the request time-out."""

    def __init__(self, size, settings, selector):
        self.size, self.settings, self.selector = size, settings, selector
        self.waiting = []

    def __len__(self):
        return len(self.waiting)

    def full(self):
        return len(self.waiting) >= self.size

    def add(self, connection):
        connection.sock.setblocking(False)
        connection.whole = False
        connection.proxied = not (self.settings.proxy_protocol and not connection.status)
        self.waiting.append(connection)
        self.selector.register(connection.sock, selectors.EVENT_READ, connection)

    def receive(self, connection):
        """Takes the bytes that came; a PROXY header's client becomes the connection's address."""
        try:
            chunk = connection.sock.recv(RECEIVE_SIZE)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        connection.buffer += chunk
        connection.received += len(chunk)
        connection.ended = not chunk
        if not connection.proxied:
            try:
                header = proxy_header(connection.buffer)
            except ValueError:
                return self.drop(connection, answer=False)
            if header is None:
                return None if chunk else self.drop(connection, answer=False)
            size, client = header
            connection.buffer = connection.buffer[size:]
            connection.address = client or connection.address
            connection.proxied = True
        if connection.buffer and connection.first_byte is None:
            connection.first_byte = time.monotonic()
        connection.whole = request_whole(connection.buffer, self.settings)
        if connection.ended and not connection.whole:
            self.drop(connection, answer=False)
        elif connection.whole or connection.ended:
            self.selector.unregister(connection.sock)  # the rest is read in its slot

    def candidates(self, held_by):
        """The waiting connections that named their client, each with whether its request is
        whole, in the order in which they get a slot; those over their time are dropped."""
        now, found = time.monotonic(), []
        for connection in list(self.waiting):
            if now >= self._deadline(connection):
                self.drop(connection, answer=connection.proxied)
            elif connection.proxied:  # else it waits for its PROXY header here
                found.append((not connection.whole, held_by(connection.address[0]),
                              connection.connected, connection))
        return [(connection, not unwhole) for unwhole, _, _, connection in sorted(
            found, key=lambda item: item[:3])]

    def _deadline(self, connection):
        waited = connection.connected + connection.request_timeout
        if connection.whole or connection.first_byte is None:
            return waited
        return min(waited, request_deadline(connection.first_byte, len(connection.buffer),
                                            connection.request_timeout, connection.min_rate))

    def make_space(self):
        """With the room full, drops (408) a connection that waits without a whole request:
        of the address with the most of them waiting, the oldest; so that no crowd of silent
        or slow connections keeps a newcomer out. False when every request at hand is whole."""
        crowd = collections.Counter(connection.address[0] for connection in self.waiting)
        for connection in sorted(self.waiting, key=lambda connection: (
                -crowd[connection.address[0]], connection.connected)):
            if not connection.whole:
                self.drop(connection, answer=True)
                return True
        return False

    def take(self, connection):
        self.waiting.remove(connection)
        self._unregister(connection)

    def drop(self, connection, answer):
        self.waiting.remove(connection)
        self._unregister(connection)
        try:
            if answer:
                connection.sock.send(TIMED_OUT)
        except OSError:
            pass
        connection.sock.close()

    def _unregister(self, connection):
        if connection.sock in self.selector.get_map():
            self.selector.unregister(connection.sock)


def request_deadline(began, count, timeout, min_rate):
    """When a request that began at began and has count bytes so far is over its time."""
    if not min_rate:
        return began + timeout
    return min(began + timeout, began + RATE_START + count / min_rate)


def request_whole(data, settings):
    """Whether data holds a whole request, head and body, or one that is sure to be refused
    for its size; empty lines before it are skipped."""
    data = data.lstrip(b"\r\n")
    ends = [found + len(end) for end in (b"\n\r\n", b"\n\n") if (found := data.find(end)) >= 0]
    if not ends:
        return len(data) > settings.max_header
    head = min(ends)
    length = CONTENT_LENGTH.search(data, 0, head)
    if length is None:  # a request without a body, or one to be refused for its framing
        return True
    size = int(length[1])
    return size > settings.max_body or len(data) - head >= size


PROXY_V2 = b"\r\n\r\n\x00\r\nQUIT\n"
PROXY_V1 = re.compile(rb"PROXY (?:UNKNOWN[ -~]*|TCP[46] ([0-9a-fA-F.:]+) [0-9a-fA-F.:]+ "
                      rb"([0-9]{1,5}) [0-9]{1,5})\r\n")
PROXY_V1_LONGEST = 107


def proxy_header(data):
    """The PROXY protocol header (version 1 or 2) at the start of data, as (its size, the
    client's (address, port) or None for a proxy's own connection); None while it is not
    whole; ValueError for anything else."""
    if data.startswith(PROXY_V2):
        return _proxy_v2(data)
    if data.startswith(b"PROXY "):
        end = data.find(b"\r\n", 0, PROXY_V1_LONGEST)
        if end < 0:
            if len(data) >= PROXY_V1_LONGEST:
                raise ValueError("PROXY header too long")
            return None
        match = PROXY_V1.fullmatch(data[:end + 2])
        if not match:
            raise ValueError("malformed PROXY header")
        if match[1] is None:
            return end + 2, None
        return end + 2, (str(ipaddress.ip_address(match[1].decode())), int(match[2]))
    if PROXY_V2.startswith(data[:len(PROXY_V2)]) or b"PROXY ".startswith(data[:6]):
        return None
    raise ValueError("no PROXY header")


def _proxy_v2(data):
    if len(data) < 16:
        return None
    command, family, length = data[12], data[13], int.from_bytes(data[14:16], "big")
    if command >> 4 != 2 or command & 0xf > 1:
        raise ValueError("PROXY header of another version or command")
    if len(data) < 16 + length:
        return None
    block = data[16:16 + length]
    sizes = {0x11: 4, 0x21: 16}  # TCP over IPv4, IPv6
    if command & 0xf == 0 or family not in sizes:  # the proxy's own, or another protocol
        return 16 + length, None
    size = sizes[family]
    if length < 2 * size + 4:
        raise ValueError("PROXY header's addresses cut short")
    client = str(ipaddress.ip_address(block[:size]))
    return 16 + length, (client, int.from_bytes(block[2 * size:2 * size + 2], "big"))


def unread_bytes_waiting(sock):
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(0))
