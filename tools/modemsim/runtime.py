"""The simulator's process: pseudo-terminal, TCP socket, timers, transcript and signals.

One thread and one select loop; every wait is bounded by the next timer or the lifetime.
"""

import ctypes
import errno
import fcntl
import heapq
import itertools
import os
import random
import select
import signal
import socket
import struct
import sys
import termios
import time
import tty

from . import options as cli
from . import replay
from . import transcript
from .modem import Modem

TCP_CONNECT_TIMEOUT = 15.0
READ_SIZE = 4096


class PortWatch:
    """Counts the other programs' opens of the device through inotify.

    The simulator keeps the device open so that reads never fail between two users of the
    port, but that also keeps an exclusive-use flag that the last user set; a real serial
    port loses it on the last close, so the flag is cleared when the count falls to zero.
    """

    IN_CLOSE_WRITE, IN_CLOSE_NOWRITE, IN_OPEN = 0x08, 0x10, 0x20
    EVENT = struct.Struct("iIII")

    def __init__(self, device):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        mask = self.IN_OPEN | self.IN_CLOSE_WRITE | self.IN_CLOSE_NOWRITE
        if self.fd < 0 or libc.inotify_add_watch(self.fd, device.encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.users = 0

    def changes(self):
        """The opens (+1) and closes (-1) seen since the last call."""
        try:
            data = os.read(self.fd, READ_SIZE)
        except BlockingIOError:
            return []
        changes, offset = [], 0
        while offset < len(data):
            _, mask, _, length = self.EVENT.unpack_from(data, offset)
            offset += self.EVENT.size + length
            changes.append(1 if mask & self.IN_OPEN else -1)
        return changes


class Runtime:
    def __init__(self, options, script=None):
        self.options = options
        self.started = time.monotonic()
        self.timers = []
        self.order = itertools.count()
        self.out = bytearray()
        # Paced like a serial line of --baud, 10 bits a byte (8N1); None: as fast as it goes.
        self.byte_seconds = 10 / options.baud if options.baud else None
        self.next_byte = 0.0  # when a paced line may send its next byte
        self.tcp = None
        self.tcp_out = bytearray()
        self.connecting = None  # (report, deadline) while a TCP connect is under way
        self.stopping = False
        self.exit_code = None  # set by the replay's verdict
        self.transcript = transcript.Writer(options.transcript, self.now)
        self.master, self.slave = os.openpty()
        if not options.cooked:
            tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.device = os.ttyname(self.slave)
        self._make_link()
        try:
            self.watch = PortWatch(self.device)
        except (OSError, AttributeError):
            self.watch = None
        self.wake_read, wake_write = os.pipe()
        os.set_blocking(self.wake_read, False)
        os.set_blocking(wake_write, False)
        signal.set_wakeup_fd(wake_write)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, self._on_signal)
        self.transcript.write("run", program="modem-sim", wall=transcript.wall_time(),
                              argv=sys.argv[1:])
        self.transcript.write("event", what="start", device=self.device, link=options.link)
        if script:
            self.modem = replay.Replay(script[0], self, f"run {script[1]} of {options.replay}")
        else:
            self.modem = Modem(options, self, random.Random(options.seed))

    def _make_link(self):
        link = self.options.link
        if os.path.lexists(link) and not os.path.islink(link):
            raise SystemExit(f"modem-sim: {link} exists and is not a symbolic link")
        temporary = f"{link}.{os.getpid()}.tmp"
        os.symlink(self.device, temporary)
        os.replace(temporary, link)

    def _remove_link(self):
        link = self.options.link
        if os.path.islink(link) and os.readlink(link) == self.device:
            os.unlink(link)

    def _on_signal(self, number, frame):
        self.stopping = True

    # What the module uses.

    def now(self):
        return time.monotonic() - self.started

    def later(self, delay, function):
        heapq.heappush(self.timers, (time.monotonic() + delay, next(self.order), function))

    def emit(self, data):
        self.out += data

    def record(self, direction, data=None, **fields):
        self.transcript.write(direction, data, **fields)

    def connect(self, address, port, report):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        error = sock.connect_ex((address, port))
        if error not in (0, errno.EINPROGRESS):
            sock.close()
            self.record("event", what="connect-failed", reason=os.strerror(error))
            return report(False)
        self.tcp = sock
        self.connecting = (report, time.monotonic() + TCP_CONNECT_TIMEOUT)

    def send(self, data):
        """Hands the bytes to the socket at once, so that a drop right after still sends them;
        without a connection (the peer has closed and the module has not yet seen it) they
        are lost."""
        if self.tcp is None or self.connecting:
            return self.record("event", what="send-lost", size=len(data))
        self.record("tcp-out", data)
        self.tcp_out += data
        self._tcp_writable()

    def unplug(self):
        """The device goes away: the other end of the line sees a hang-up at once."""
        self.record("event", what="unplugged")
        os.close(self.master)
        self.stopping = True

    def stop(self, code):
        """Ends the loop with an exit code (the replay's verdict)."""
        self.exit_code = code
        self.stopping = True

    def close_tcp(self):
        if self.tcp is not None:
            self.tcp.close()
        self.tcp, self.connecting = None, None
        self.tcp_out.clear()

    # The loop.

    def run(self):
        self._settle_connect()
        self._announce()
        lifetime = self.options.lifetime
        deadline = None if lifetime is None else self.started + lifetime
        while not self.stopping:
            self._run_due_timers()
            if self.stopping:  # unplugged
                break
            self._check_connect_timeout()
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                break
            paced = self.out and self.byte_seconds and now < self.next_byte
            wait = [t for t in (self.timers[0][0] if self.timers else None, deadline,
                                self.connecting and self.connecting[1],
                                self.next_byte if paced else None) if t is not None]
            timeout = max(0.0, min(wait) - now) if wait else None
            readers = [self.master, self.wake_read] + ([self.watch.fd] if self.watch else [])
            writers = [self.master] if self.out and not paced else []
            if self.tcp is not None:
                readers += [] if self.connecting else [self.tcp]
                writers += [self.tcp] if self.connecting or self.tcp_out else []
            readable, writable, _ = select.select(readers, writers, [], timeout)
            self._handle(readable, writable)
        self._finish()

    def _settle_connect(self):
        """A connection the module starts with (--kept-connection) is up, or has failed,
        before the first byte is taken."""
        while self.connecting and not self.stopping:
            _, writable, _ = select.select([], [self.tcp], [],
                                           max(0.0, self.connecting[1] - time.monotonic()))
            if writable:
                self._tcp_writable()
            else:
                self._check_connect_timeout()

    def _announce(self):
        self.record("event", what="ready")
        ready_file = self.options.ready_file
        if ready_file:
            temporary = f"{ready_file}.tmp"
            with open(temporary, "w", encoding="utf-8") as file:
                file.write(self.device + "\n")
            os.replace(temporary, ready_file)
        print(f"modem-sim: ready on {self.options.link} ({self.device})", flush=True)

    def _run_due_timers(self):
        while self.timers and self.timers[0][0] <= time.monotonic():
            _, _, function = heapq.heappop(self.timers)
            function()

    def _check_connect_timeout(self):
        if self.connecting and time.monotonic() >= self.connecting[1]:
            report = self.connecting[0]
            self.close_tcp()
            self.record("event", what="connect-failed", reason="timed out")
            report(False)

    def _handle(self, readable, writable):
        if self.wake_read in readable:
            os.read(self.wake_read, READ_SIZE)
        if self.watch and self.watch.fd in readable:
            self._port_users_changed()
        if self.master in readable:
            self._read_port()
        if self.master in writable:
            self._write_port()
        if self.tcp is not None and self.tcp in writable:
            self._tcp_writable()
        if self.tcp is not None and self.tcp in readable:
            self._read_tcp()

    def _port_users_changed(self):
        for change in self.watch.changes():
            self.watch.users = max(0, self.watch.users + change)
            self.record("event", what="port-open" if change > 0 else "port-closed",
                        users=self.watch.users)
            if self.watch.users == 0:
                fcntl.ioctl(self.slave, termios.TIOCNXCL)
            if hasattr(self.modem, "port_users"):
                self.modem.port_users(self.watch.users)

    def _read_port(self):
        try:
            data = os.read(self.master, READ_SIZE)
        except (BlockingIOError, InterruptedError):
            return
        if data:
            self.record("in", data)
            self.modem.feed(data)

    def _write_port(self):
        size = len(self.out)
        if self.byte_seconds:
            # One byte at a time on a steady beat, which starts afresh after an idle line.
            now = time.monotonic()
            beat = self.next_byte if now - self.next_byte < self.byte_seconds else now
            self.next_byte = beat + self.byte_seconds
            size = 1
        try:
            written = os.write(self.master, self.out[:size])
        except (BlockingIOError, InterruptedError):
            return
        self.record("out", self.out[:written])
        del self.out[:written]

    def _tcp_writable(self):
        if self.connecting:
            report = self.connecting[0]
            error = self.tcp.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            self.connecting = None
            if error:
                self.close_tcp()
                self.record("event", what="connect-failed", reason=os.strerror(error))
            else:
                self.record("event", what="connected")
            return report(not error)
        try:
            sent = self.tcp.send(self.tcp_out)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            return self._tcp_lost()
        del self.tcp_out[:sent]

    def _read_tcp(self):
        try:
            data = self.tcp.recv(READ_SIZE)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            return self._tcp_lost()
        self.record("tcp-in", data)
        self.modem.tcp_data(data)

    def _tcp_lost(self):
        self.close_tcp()
        self.record("event", what="closed")
        self.modem.tcp_closed()

    def _finish(self):
        if self.exit_code is None and hasattr(self.modem, "verdict"):
            self.exit_code = self.modem.verdict()
        self.record("event", what="stop")
        self.close_tcp()
        self._remove_link()
        self.transcript.close()


def main(argv):
    options = cli.parse(argv)
    script = None
    if options.replay:
        try:
            script = replay.load(options.replay, options.run)
        except replay.TraceError as error:
            print(f"modem-sim: {error}", file=sys.stderr)
            return 2
    runtime = Runtime(options, script)
    runtime.run()
    return runtime.exit_code or 0
