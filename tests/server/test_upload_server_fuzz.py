"""The reference server against random and mutated requests, a bounded number of each.

FUZZ_SEED=N repeats a run; a failure names its seed and the case's bytes.
"""

import os
import random
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402
from test_upload_server import SUCCESS, body, exchange, request, statuses  # noqa: E402

ANSWERS = {200, 400, 403, 404, 405, 408, 413, 429}
CASES = 400  # of each kind
TOKENS = [b"\r\n", b"\n", b"\r", b"\x00", b"\xff", b"\xb2", b" ", b":", b"%", b"%ff", b"&", b"=",
          b"[", b"http://[::1", b"-", b"+", b"0", b"9" * 12, b"Content-Length:", b"Host:",
          b"Transfer-Encoding:chunked\r\n", b"Connection:close\r\n", b"password=", b"data="]


def mutate(rng, data):
    """data with one to four random edits: bytes replaced, inserted, dropped or repeated."""
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(data) + 1)
        size = rng.randint(1, 16)
        edit = rng.randrange(5)
        if edit == 0:
            data[at:at + 1] = bytes([rng.randrange(256)])
        elif edit == 1:
            data[at:at] = rng.choice(TOKENS)
        elif edit == 2:
            del data[at:at + size]
        elif edit == 3:
            data[at:at] = data[at:at + size] * rng.randint(2, 40)
        else:
            del data[at:]
    return bytes(data)


def noise(rng):
    return bytes(rng.randrange(256) for _ in range(rng.randint(1, 300)))


def uploads(rng, password, station_id=1):
    """One to three of the uploader's requests on one connection."""
    return b"".join(request(body(rng.randrange(24), rng.randrange(100), rng.randrange(10**6),
                                 password, station_id)) for _ in range(rng.randint(1, 3)))


class UploadServerFuzzTest(unittest.TestCase):
    def setUp(self):
        self.seed = int(os.environ.get("FUZZ_SEED", random.randrange(2**32)))
        self.rng = random.Random(self.seed)
        self.tmp = tempfile.TemporaryDirectory()
        self.server = station.start_server(self.tmp.name, args=["--request-timeout", "5"],
                                           lifetime=100)

    def tearDown(self):
        self.server.stop()
        self.tmp.cleanup()

    def check(self, case):
        answer = exchange(self.server.port, case)
        found = statuses(answer, counted=True)
        note = f"seed {self.seed}, case {case!r}, answer {answer!r}"
        self.assertIsNotNone(found, note)
        self.assertTrue(found or not case.strip(b"\r\n"), note)  # only empty lines: no reply
        self.assertLessEqual(set(found), ANSWERS, note)
        self.assertNotIn(413, found[:-1], note)  # the connection ends after a 413

    def test_random_and_mutated_requests(self):
        for _ in range(CASES):
            self.check(noise(self.rng))
            # Station 2's failed passwords lock it (429), not station 1 of the next part.
            self.check(mutate(self.rng, uploads(self.rng, "wrong pw", station_id=2)))
        self.assertEqual(station.db_rows(self.server.db), [],
                         f"seed {self.seed}: stored without the password")
        for _ in range(CASES):
            self.check(mutate(self.rng, uploads(self.rng, station.PASSWORD)))
        self.assertTrue(self.server.alive())
        self.assertEqual(exchange(self.server.port, request(body(13, 2, 4170000))), SUCCESS)
        self.assertNotIn("Traceback", self.server.log())


if __name__ == "__main__":
    unittest.main()
