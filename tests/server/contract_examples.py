"""The worked examples of server/CONTRACT.md, read from the document itself: the station's
request it shows, and its table of requests and answers (see PeerCases, which runs them)."""

import re
import sys
import urllib.parse
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402

CONTRACT = station.REPO / "server" / "CONTRACT.md"
TOKEN = re.compile(r"\{(.)\*([0-9]+)\}|\\x([0-9a-f]{2})|\\r|\\n")
CODE = re.compile(r"`([^`]*)`")


@dataclass
class Example:
    name: str
    data: bytes  # what is sent
    status: int
    body: bytes | None = None  # None: the answer holds no OK
    headers: dict = field(default_factory=dict)  # name -> the value the answer carries
    line: tuple | None = None  # (station_id, hour, block_id, data) stored by a 200


def expanded(text):
    """The bytes that the document's notation spells: {a*5000}, \\xe9, \\r and \\n."""
    def token(match):
        letter, count, byte = match.groups()
        if letter:
            return letter * int(count)
        if byte:
            return chr(int(byte, 16))
        return {"\\r": "\r", "\\n": "\n"}[match[0]]
    return TOKEN.sub(token, text).encode("latin-1")


def station_request(text):
    """The head lines and the body of the station's request that the document shows."""
    block = re.search(r"^    (POST .*\n(?:    .*\n)+)", text, re.MULTILINE)[1]
    lines = expanded("".join(line.removeprefix("    ") for line in block.splitlines()))
    head, _, body = lines.partition(b"\r\n\r\n")
    return head.split(b"\r\n"), body.removesuffix(b"\r\n")


def changed_head(head, changes, body):
    """The station's head for body, changed by a method, a path or header lines."""
    head = [line for line in head if not line.startswith(b"Content-Length:")]
    head.append(b"Content-Length:%d" % len(body))
    for change in map(expanded, changes):
        method, target, version = head[0].split(b" ")
        if change.startswith(b"/"):
            head[0] = b" ".join((method, change, version))
        elif b":" not in change:
            head[0] = b" ".join((change, target, version))
        else:
            name = change.split(b":")[0] + b":"
            places = [n for n, line in enumerate(head) if line.startswith(name)]
            if places:
                head[places[0]] = change
            else:
                head.insert(next(n for n, line in enumerate(head)
                                 if line.startswith(b"Accept:")), change)
    return head


def stored_line(body):
    form = urllib.parse.parse_qs(body.decode("ascii"), strict_parsing=True)
    return tuple(int(form[name][0]) for name in ("station_id", "hour", "block_id", "data"))


def example(head, cells):
    name, changes, body, answer = cells
    body = b"" if body == "empty" else expanded(CODE.fullmatch(body)[1])
    data = body if changes == "none" else b"\r\n".join(
        changed_head(head, CODE.findall(changes), body)) + b"\r\n\r\n" + body + b"\r\n"
    status = int(answer.split()[0])
    spans = CODE.findall(answer)
    return Example(name, data, status, body=b"OK" if "OK" in spans else None,
                   headers={name: value.encode() for name, value in
                            (span.split(": ", 1) for span in spans if ": " in span)},
                   line=stored_line(body) if status == 200 else None)


def examples(path=CONTRACT):
    text = Path(path).read_text(encoding="utf-8")
    head, _ = station_request(text)
    section = text.split("\n## Worked examples\n", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| ")][1:]
    return [example(head, [cell.strip() for cell in row.strip().strip("|").split("|")])
            for row in rows]


def stored(cases):
    """The readings that the examples leave: (station_id, hour, block_id, data, arrivals) in
    the order of their first arrival."""
    arrivals = Counter(case.line for case in cases if case.line)
    return [(*line, count) for line, count in arrivals.items()]
