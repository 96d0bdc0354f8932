"""The status page in Debian's headless Chromium, served by the reference server from a
generated database: the rendered overview and station page (stations, silent marks, the
plots' series and axis labels), no console message, the layout for a phone's width, an
operator login refused. Screenshots go to build/screenshots/ (see server/README.md)."""

import json
import os
import re
import struct
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402
import status_fixture  # noqa: E402
from test_status_page import add_operator  # noqa: E402

CHROMIUM = Path("/usr/bin/chromium")
SCREENSHOTS = station.REPO / "build" / "screenshots"
DESKTOP, PHONE = (1280, 1400), (390, 844)
BROWSER_TIMEOUT = 120  # seconds for one page, on a loaded machine
CONSOLE = re.compile(r":CONSOLE[:(]")  # how Chromium logs a console message to stderr


def png_size(path):
    with open(path, "rb") as file:
        header = file.read(24)
    return struct.unpack(">II", header[16:24])


class StatusBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = Path(cls.enterClassContext(tempfile.TemporaryDirectory()))
        status_fixture.sample(cls.folder / "uploads.db")
        cls.password = add_operator(cls.folder / "operators.txt", "ops")
        cls.server = station.start_server(cls.folder, status_fixture.SAMPLE_STATIONS,
                                          ["--operators", cls.folder / "operators.txt"],
                                          lifetime=600)
        cls.addClassCleanup(cls.server.stop)
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)

    def browse(self, target, *output, password=None, window=DESKTOP):
        """Chromium's run on the page (its own empty profile): (stdout, stderr)."""
        profile = tempfile.mkdtemp(dir=self.folder)
        url = f"http://ops:{password or self.password}@127.0.0.1:{self.server.status_port}{target}"
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--enable-logging=stderr",
                 "--v=0", f"--window-size={window[0]},{window[1]}", "--hide-scrollbars",
                 "--disable-dev-shm-usage"]  # a container's small /dev/shm crashes pages
        if os.geteuid() == 0:  # Chromium refuses to run its sandbox as root
            flags.append("--no-sandbox")
        result = station.run([CHROMIUM, *flags, *output, url], self.folder, BROWSER_TIMEOUT)
        self.assertFalse(result.timed_out, result.err[-2000:])
        self.assertEqual(result.returncode, 0, result.err[-2000:])
        return result.out, result.err

    def assert_no_console_message(self, errors):
        self.assertEqual([line for line in errors.splitlines() if CONSOLE.search(line)], [])

    def test_the_overview_shows_every_station_the_silent_and_warned_first_with_their_plots(self):
        dom, errors = self.browse("/status", "--dump-dom")
        self.assert_no_console_message(errors)
        rows = re.findall(r'<tr class="(silent\d|warned)"><td data-label="Station"><a'
                          r' href="/status/(\d+)">', dom)
        self.assertEqual(rows, [("silent2", "7"), ("silent1", "2"), ("warned", "3"),
                                ("silent0", "1"), ("silent0", "4"), ("silent0", "5"),
                                ("silent0", "6")])
        self.assertEqual(re.findall(r'<span class="mark">silent</span> over (\d+) h', dom),
                         ["48", "24"])
        plots = re.findall(r'aria-label="station (\d+), last 7 days, blocks ([0-9, ]+|none)"',
                           dom)
        self.assertEqual(dict(plots), {"7": "none", "2": "1, 2, 3, 4", "1": "1, 2, 3, 4",
                                       "3": "1, 2, 3, 4", "4": "1, 2, 3, 4", "5": "1, 2, 3, 4",
                                       "6": "1, 2, 3, 4"})
        self.assertEqual(len(re.findall(r'<path class="s\d" data-block="\d" d="M', dom)), 24)
        self.assertNotIn(status_fixture.HOSTILE_ID, dom)
        for name, window in (("status-overview.png", DESKTOP), ("status-phone.png", PHONE)):
            with self.subTest(name):
                _, errors = self.browse("/status", f"--screenshot={SCREENSHOTS / name}",
                                        window=window)
                self.assert_no_console_message(errors)
                self.assertEqual(png_size(SCREENSHOTS / name), window)

    def test_a_station_page_plots_each_block_with_axis_labels(self):
        dom, errors = self.browse("/status/1?days=3", "--dump-dom")
        self.assert_no_console_message(errors)
        self.assertIn("<h1>Station 1</h1>", dom)
        figures = re.findall(r"<figure><figcaption>Block (\d)</figcaption>(.*?)</figure>", dom)
        self.assertEqual([block for block, _ in figures], ["1", "2", "3", "4"])
        for block, svg in figures:
            with self.subTest(block=block):
                labels = re.findall(r'<text class="axis"[^>]*>([^<]+)</text>', svg)
                values = [int(label) for label in labels[:5]]  # from the highest to the lowest
                self.assertEqual(values, sorted(values, reverse=True))
                self.assertEqual(len(set(values)), 5)
                self.assertTrue(all(re.fullmatch(r"\d\d-\d\d", label) for label in labels[5:-1]))
                self.assertGreaterEqual(len(labels) - 6, 2)  # a date a day
                self.assertEqual(labels[-1], "reading time, UTC")
                path = re.search(rf'data-block="{block}" d="([^"]+)"', svg)[1]
                self.assertEqual(path.count("M"), 2)  # broken by the three missing hours
                marks = re.findall(r'<circle class="point" cx="\d+" cy="\d+" r="3"><title>'
                                   r'\d{4}-\d\d-\d\d \d\d:00 UTC: \d+</title></circle>', svg)
                self.assertEqual(len(marks), path.count("M") + path.count("L"))  # one a point
        self.assertIn("<h2>Last 100 readings</h2>", dom)
        self.assertIn("<h2>Readings per day against those expected</h2>", dom)
        self.assertIn('<meta http-equiv="refresh" content="300">', dom)
        self.assertIn("10.0.1.7", dom)  # the arrivals' address
        self.assertIn("<td>10.1.2.3</td><td>1</td><td>403</td><td>wrong password</td>", dom)
        _, errors = self.browse("/status/1?days=3",
                                f"--screenshot={SCREENSHOTS / 'status-station.png'}")
        self.assert_no_console_message(errors)

    def test_the_page_reads_at_a_phones_width(self):
        # Wide parts scroll inside their own box; the plots shrink with the page.
        dom, _ = self.browse("/status", "--dump-dom", window=PHONE)
        self.assertIn('<meta name="viewport" content="width=device-width, initial-scale=1">',
                      dom)
        self.assertEqual(dom.count("<table"), dom.count('<div class="scroll"><table'))
        self.assertIn("table.stations tr, table.stations td { display: block; }",
                      dom)  # the overview's rows stack
        self.assertIn("svg { display: block; max-width: 100%; height: auto; }", dom)

    def test_an_operator_login_refused_shows_nothing_of_the_network(self):
        dom, _ = self.browse("/status", "--dump-dom", password="wrongwrongwrong")
        self.assertNotIn("<table", dom)
        self.assertNotIn("Station", dom)
        self.assertIn("401 operator ops: wrong name or password", self.server.log())


class FaultsBrowserTest(unittest.TestCase):
    """The operator's network of faults (status_fixture.faults) with its names: each fault
    shows where it should and the warned stations sort up after the silent ones."""

    browse = StatusBrowserTest.browse
    assert_no_console_message = StatusBrowserTest.assert_no_console_message

    @classmethod
    def setUpClass(cls):
        cls.folder = Path(cls.enterClassContext(tempfile.TemporaryDirectory()))
        status_fixture.faults(cls.folder / "uploads.db")
        (cls.folder / "names.json").write_text(json.dumps(status_fixture.FAULT_NAMES))
        cls.password = add_operator(cls.folder / "operators.txt", "ops")
        cls.server = station.start_server(cls.folder, status_fixture.FAULT_STATIONS,
                                          ["--operators", cls.folder / "operators.txt",
                                           "--names", cls.folder / "names.json"], lifetime=600)
        cls.addClassCleanup(cls.server.stop)
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)

    def test_each_fault_shows_on_the_overview_and_a_station_page(self):
        dom, errors = self.browse("/status", "--dump-dom",
                                  f"--screenshot={SCREENSHOTS / 'status-faults.png'}")
        self.assert_no_console_message(errors)
        rows = re.findall(r'<tr class="(silent\d|warned)"><td data-label="Station"><a'
                          r' href="/status/(\d+)">', dom)
        self.assertEqual(rows, [("silent2", "2"), ("silent2", "8"), ("silent1", "3"),
                                ("warned", "4"), ("warned", "5"), ("silent0", "1"),
                                ("silent0", "6"), ("silent0", "7")])
        self.assertIn('href="/status/4">4</a> Hilltop, North ridge</td><td data-label="State">'
                      'enabled <span class="note">block 3 (Temperature) stopped</span>', dom)
        self.assertRegex(dom, r'href="/status/5">5</a> Valley</td><td data-label="State">enabled'
                              r' <span class="note">block 2 \(Rain\) stuck at 250 mm since'
                              r' [0-9T:-]+Z</span>')
        self.assertIn('href="/status/7">7</a></td><td data-label="State">disabled</td>', dom)
        dom, errors = self.browse("/status/5?days=3", "--dump-dom")
        self.assert_no_console_message(errors)
        self.assertIn("<figcaption>Block 2 (Rain), mm</figcaption>", dom)
        self.assertRegex(dom, r'aria-label="block 2, data from 250 to 250 mm"')
        self.assertRegex(dom, r'<title>\d{4}-\d\d-\d\d \d\d:00 UTC: 250 mm</title>')
        self.assertIn("<th>24 h to</th><th>block 1</th><th>block 2 (Rain)</th>", dom)
        _, errors = self.browse("/status/6?days=3",
                                f"--screenshot={SCREENSHOTS / 'status-faults-station.png'}")
        self.assert_no_console_message(errors)


if __name__ == "__main__":
    unittest.main()
