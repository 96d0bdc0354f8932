"""The uploader's requests, and clients that send them to a server on loopback."""

import selectors
import socket
import time
import urllib.parse

import http_reply
import station

SUCCESS = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"
TIMED_OUT = b"HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n"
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


def statuses(answer, counted=False):
    """The statuses of the replies that make up answer, however HTTP frames each; None when it
    is not whole replies, or, with counted, when one is not framed by its Content-Length, as
    the reference server frames every reply."""
    replies = http_reply.split_replies(answer)
    if replies is None or counted and any(reply.header("Content-Length") is None
                                          for reply in replies):
        return None
    return [reply.status for reply in replies]


def exchange(port, data, timeout=10):
    """Sends data on a new connection, ends the sending side and reads until the server
    closes; the client ends nothing else, so every reply the server sends arrives."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        return http_reply.read_to_close(sock)


def exchange_all(port, requests, timeout, sources=("127.0.0.1",)):
    """exchange() for many requests at once, each on its own connection, from one thread;
    the answers in order, None for a connection not done within timeout. The connections
    come from the loopback addresses sources in turn."""
    answers = [b""] * len(requests)
    done = [False] * len(requests)
    end = time.monotonic() + timeout
    with selectors.DefaultSelector() as selector:
        try:
            for number in range(len(requests)):
                sock = socket.socket()
                sock.bind((sources[number % len(sources)], 0))
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", port))
                selector.register(sock, selectors.EVENT_WRITE, number)
            while selector.get_map() and time.monotonic() < end:
                for key, _ in selector.select(end - time.monotonic()):
                    sock, number = key.fileobj, key.data
                    if key.events == selectors.EVENT_WRITE:
                        sock.sendall(requests[number])  # a few hundred bytes: the buffer takes them
                        sock.shutdown(socket.SHUT_WR)
                        selector.modify(sock, selectors.EVENT_READ, number)
                    elif chunk := sock.recv(4096):
                        answers[number] += chunk
                    else:
                        done[number] = True
                        selector.unregister(sock)
                        sock.close()
        finally:
            for key in list(selector.get_map().values()):
                key.fileobj.close()
    return [answer if finished else None for answer, finished in zip(answers, done)]
