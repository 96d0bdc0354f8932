"""The upload server's connections: the slots that serve them, one thread each, and the
waiting room of those accepted without a slot yet.

A slot is held only so long: at most --max-per-address of them by one address, and while a
connection with a whole request waits, a holder that is slow (waits on its client) is evicted
with a 408, one that has held its slot for --max-hold is closed after its current request. A
connection in the waiting room whose request is whole goes first, then the one whose address
holds the fewest slots, then the one that came first; so slow and fast clients alike leave a
station its turn.
"""

import collections
import select
import socket
import threading
import time

RECEIVE_SIZE = 4096
LINGER = 1.0  # seconds for which a connection the server ends still takes the client's bytes
EVICTED = "evicted to make room for a new connection"
TIMED_OUT = b"HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n"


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

    def __init__(self, sock, address, settings):
        self.sock, self.address = sock, address
        self.idle_timeout, self.request_timeout = settings.idle_timeout, settings.request_timeout
        self.buffer = b""
        self.since = time.monotonic()  # start of the unfinished request or of the idle spell
        self.deadline = None  # while a request is arriving
        self.idle = False  # kept alive after a reply, no request begun since
        self.busy = False  # a whole request being answered
        self.waiting = False  # blocked on the client, everything received taken
        self.evicted = False
        self.connected = time.monotonic()
        self.retiring = False  # to close after its current request, as others wait for a slot

    def fill(self):
        """Receives more bytes into the buffer; False at the end of the stream."""
        timeout = self.idle_timeout
        if self.deadline is not None:
            timeout = min(timeout, self.deadline - time.monotonic())
        self.waiting = True
        try:
            if timeout <= 0:
                raise TimeoutError
            self.sock.settimeout(timeout)
            chunk = self.sock.recv(RECEIVE_SIZE)
        except TimeoutError:
            if self.deadline is None:
                raise  # an idle connection is just closed
            raise HttpError(408, framing_lost=True, why="request not whole in time") from None
        finally:
            self.waiting = False
        if not chunk and self.evicted:
            raise HttpError(408, framing_lost=True, why=EVICTED)
        self.buffer += chunk
        return bool(chunk)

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
            connection.deadline = connection.since + connection.request_timeout
            connection.idle = False

    def begin_answer(self, connection):
        """False when the connection has been evicted: its request is then left undone."""
        with self.changed:
            connection.busy = not connection.evicted
            return connection.busy

    def end_request(self, connection):
        with self.changed:
            connection.since = time.monotonic()
            connection.deadline = None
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
    """Connections accepted without a slot yet, in the order they came. One that waits longer
    than the request time-out gets a 408 and is closed."""

    def __init__(self, size, max_header):
        self.size, self.max_header = size, max_header
        self.waiting = []

    def __len__(self):
        return len(self.waiting)

    def full(self):
        return len(self.waiting) >= self.size

    def add(self, connection):
        self.waiting.append(connection)

    def candidates(self, held_by):
        """The waiting connections, each with whether its request is whole, in the order in
        which they get a slot; those gone or over their time are dropped."""
        now, found = time.monotonic(), []
        for connection in list(self.waiting):
            whole = request_at_hand(connection.sock, self.max_header)
            if whole is None or now - connection.connected >= connection.request_timeout:
                self.drop(connection, answer=whole is not None)
            else:
                found.append((not whole, held_by(connection.address[0]), connection.connected,
                              connection))
        return [(connection, not unwhole) for unwhole, _, _, connection in sorted(
            found, key=lambda item: item[:3])]

    def make_space(self):
        """With the room full, drops (408) a connection that waits without a whole request:
        of the address with the most of them waiting, the oldest; so that no crowd of silent
        or slow connections keeps a newcomer out. False when every request at hand is whole."""
        crowd = collections.Counter(connection.address[0] for connection in self.waiting)
        for connection in sorted(self.waiting, key=lambda connection: (
                -crowd[connection.address[0]], connection.connected)):
            if request_at_hand(connection.sock, self.max_header) is False:
                self.drop(connection, answer=True)
                return True
        return False

    def take(self, connection):
        self.waiting.remove(connection)

    def drop(self, connection, answer):
        self.waiting.remove(connection)
        try:
            if answer:
                connection.sock.setblocking(False)
                connection.sock.send(TIMED_OUT)
        except OSError:
            pass
        connection.sock.close()


def request_at_hand(sock, limit):
    """Whether the client has sent a whole request head (the bytes are only looked at); None
    when it has closed its side."""
    try:
        data = sock.recv(limit, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return False
    except OSError:
        return None
    if not data:
        return None
    return b"\n\r\n" in data or b"\n\n" in data


def unread_bytes_waiting(sock):
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(0))
