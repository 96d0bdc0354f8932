"""The uploader's batch form (batch_form_probe) against the station's side that
tests/support/batch_client.py writes from server/BATCH.md alone, and against the reference
server's own replies (server/batch.py), on random data: the same key, the same request bytes
for the same lines and budget, the same reading of every reply and of the salt's, and a forged
or foreign reply read by neither.

Environment: PROBE (under EMULATOR, if set, for a cross build). The seed is printed;
BATCH_SEED repeats one.
"""
import os
import random
import string
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "server")]

import batch  # noqa: E402  the reference server's side
import batch_client  # noqa: E402  a station's side written from the document

PROBE = os.path.abspath(os.environ["PROBE"])
EMULATOR = os.environ.get("EMULATOR", "").split()
CASES = 150


def ask_probe(questions):
    """The probe's answer to each question, one line each."""
    proc = subprocess.run(EMULATOR + [PROBE], input="".join(q + "\n" for q in questions),
                          capture_output=True, text=True, timeout=60, check=True)
    return proc.stdout.splitlines()


class Case:
    """One station's request of random lines, with what the client makes of it."""

    def __init__(self, rng, key):
        self.key = key
        self.host = "".join(rng.choices(string.ascii_lowercase + string.digits + "-.",
                                        k=rng.randint(1, 40))) + rng.choice(["", ":8080"])
        self.station = rng.randint(1, 2**31 - 1)
        self.stream = rng.randbytes(15).hex() + "01"
        self.sequence = rng.randint(1, 2**31 - 1)
        self.now = rng.randint(0, 2**32 - 1)
        self.offset = rng.randint(-900, 900)
        self.health = batch_client.Health(
            csq=rng.choice(["-", "21,0", "99,99"]), cbc=rng.choice(["-", "0,82,4012", "4012"]),
            version=rng.choice(["1.0.0", "2.1.0+rc_1-x"]),
            exit=rng.choice(["-", 0, 7, -1, 2**31 - 1]))
        self.lines = self.random_lines(rng)
        self.outbox = len(self.lines) + rng.choice([0, 0, 5, 1000])
        self.budget = rng.randint(300, 4096)

    @staticmethod
    def random_lines(rng):
        serial = rng.randint(1, 2**31 - 1 - 4000)
        taken = rng.randint(0, 2**32 - 1 - 10**7)
        lines = []
        for _ in range(rng.randint(1, 320)):
            serial += rng.choice([1, 1, 1, 2, 1000])
            taken += rng.choice([0, 0, 3600, rng.randint(-20000, 20000)])
            number = lambda: rng.choice([rng.randint(-99, 99), rng.randint(-2**31, 2**31 - 1)])
            lines.append(batch_client.Line(serial, number(), number(), number(), max(taken, 0)))
        return lines

    def question(self):
        words = ["request", self.host, self.budget, self.key.hex() if self.key else "-",
                 self.station, self.stream, self.sequence, self.now, self.offset,
                 self.health.csq, self.health.cbc, self.health.version, self.health.exit,
                 self.outbox]
        for line in self.lines:
            words += [line.serial, line.hour, line.block, line.value, line.taken]
        return " ".join(map(str, words))

    def expected(self):
        """(lines, tag, request): the most lines, from the first, whose request fits."""
        for count in range(len(self.lines), 0, -1):
            self.health.waiting = self.outbox - count
            body = batch_client.batch_body(self.station, self.stream, self.sequence, self.now,
                                           self.offset, self.lines[:count], self.health,
                                           self.key)
            data = batch_client.request(self.host, body)
            if len(data) <= self.budget:
                return count, batch_client.request_tag(body), data
        return 0, "", b""


def reply_answer(reply):
    return " ".join([reply.state, str(reply.highest), str(reply.time)]
                    + [f"{serial}:{why}" for serial, why in reply.refused.items()])


def random_reply(rng, key, sent_tag, serials):
    """(status, body) as the reference server makes them."""
    status, state = rng.choice([(200, "new"), (200, "seen"), (409, "conflict")])
    refused = [(serial, "range" if status == 200 else "conflict")
               for serial in sorted(rng.sample(serials, min(len(serials), rng.randint(0, 3))))]
    body = batch.reply_body(key, sent_tag, status == 200, state, rng.randint(0, 2**31 - 1),
                            rng.randint(0, 2**32 - 1), refused if state != "seen" else [])
    return status, body


def forged(rng, body):
    """The body with one byte of its signed part changed."""
    at = rng.randrange(len(body) - 34)
    return body[:at] + bytes([body[at] ^ rng.choice([1, 2, 4])]) + body[at + 1:]


class AgainstTheClient(unittest.TestCase):
    def setUp(self):
        seed = int(os.environ.get("BATCH_SEED", random.randrange(1 << 30)))
        print(f"seed {seed}", flush=True)
        self.rng = random.Random(seed)

    def test_keys_requests_and_replies(self):
        rng = self.rng
        secrets = []
        for _ in range(8):
            password = "".join(rng.choices(string.printable[:94], k=rng.randint(1, 20)))
            secrets.append((password, rng.randbytes(16), rng.randint(1000, 1500)))
        keys = [batch_client.batch_key(batch_client.pbkdf2_value(*secret)) for secret in secrets]
        questions = [f"key {p.encode().hex()} {s.hex()} {i}" for p, s, i in secrets]
        wanted = [key.hex() for key in keys]
        for _ in range(CASES):
            case = Case(rng, rng.choice(keys + [None]))
            count, tag, data = case.expected()
            questions.append(case.question())
            wanted.append(f"{count} {tag} {data.hex()}")
            if case.key is None or count == 0:
                continue
            status, body = random_reply(rng, case.key, tag, [l.serial for l in case.lines[:count]])
            read = batch_client.read_reply(body, case.key, tag)
            questions.append(f"reply {case.key.hex()} {status} {body.hex()} {tag}")
            wanted.append(reply_answer(read))
            other = forged(rng, body)
            with self.assertRaises(ValueError):
                batch_client.read_reply(other, case.key, tag)
            questions.append(f"reply {case.key.hex()} {status} {other.hex()} {tag}")
            wanted.append("none")
            foreign = batch_client.tag(case.key, rng.randbytes(8))
            questions.append(f"reply {case.key.hex()} {status} {body.hex()} {foreign}")
            wanted.append("none")
        answers = ask_probe(questions)
        self.assertEqual(len(answers), len(questions))
        for question, answer, expected in zip(questions, answers, wanted):
            self.assertEqual(answer, expected, question[:200])

    def test_salt_replies_of_the_server(self):
        salt = self.rng.randbytes(16).hex()
        cases = {1000: True, 20000: True, self.rng.randint(1000, 10**7): True, 10**7: True,
                 999: False, 10**7 + 1: False}
        questions, wanted = [], []
        for iterations, taken in cases.items():
            body = batch.salt_reply(f"pbkdf2-sha256${iterations}${salt}${'ab' * 32}")
            self.assertEqual(batch_client.salt_of(body), (iterations, bytes.fromhex(salt)))
            questions.append(f"salt {body.hex()}")
            wanted.append(f"{iterations} {salt}" if taken else "none")
        self.assertEqual(ask_probe(questions), wanted)


if __name__ == "__main__":
    unittest.main()
