"""docs/WALKTHROUGH.md followed as a newcomer follows it: its ```sh blocks, in order, in one
shell, in a clean folder, with the substitutions below and nothing else changed. The system-wide
steps of a real server run in a private configuration: a copy of Debian's /etc/apache2 (its
default site included) served by Debian's Apache on free loopback ports, and a PostgreSQL
cluster of Debian's binaries with copies of Debian's pg_hba.conf and pg_ident.conf. The ends
checked: the delivered readings on the operator's status page, logged in, through an HTTP
client and headless Chromium, from the reference server and from status.php over HTTPS on
PostgreSQL. Without Apache, PostgreSQL or Chromium it fails: scripts/common.sh installs them."""

import base64
import http.client
import os
import pwd
import random
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import postgres  # noqa: E402
import station  # noqa: E402
from upload_requests import body, exchange, request, statuses  # noqa: E402

WALKTHROUGH = station.REPO / "docs" / "WALKTHROUGH.md"
BLOCK = re.compile(r"^```sh\n(.*?)^```$", re.M | re.S)
BUILD = Path(os.environ.get("STATION_BUILD", station.REPO / "build" / "release"))
CHROMIUM = Path("/usr/bin/chromium")
BLOCK_TIMEOUT = 240  # seconds for one block: the longest is a run of the uploader
LIFETIME = 900  # what the private Apache may live at most, should the test itself be killed
DONE = "__walkthrough_block_done__"
SERVER_NAME = "upload.example.org"


class Shell:
    """One bash, as the reader's terminal: blocks run in it one after another, so that their
    variables carry over; a failing command ends it (set -e). It leads its own process group,
    which stop() ends, with what it started in the background."""

    def __init__(self, cwd, env):
        self.popen = subprocess.Popen(["bash", "--noprofile", "--norc"], cwd=cwd, env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, start_new_session=True)
        self.pid = self.popen.pid
        self.popen.stdin.write(b"set -euo pipefail\n")

    def run(self, text, timeout=BLOCK_TIMEOUT):
        """The block's output; RuntimeError with it when a command failed or time ran out."""
        self.popen.stdin.write(f"{text}\nprintf '\\n{DONE}\\n'\n".encode())
        self.popen.stdin.flush()
        output, deadline = b"", time.monotonic() + timeout
        while f"\n{DONE}\n".encode() not in output:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"no end after {timeout} s:\n{output.decode(errors='replace')}")
            ready, _, _ = select.select([self.popen.stdout], [], [], left)
            if ready:
                chunk = os.read(self.popen.stdout.fileno(), 65536)
                if not chunk:
                    self.popen.wait(10)
                    raise RuntimeError(f"the shell ended with exit code {self.popen.returncode}:"
                                       f"\n{output.decode(errors='replace')}")
                output += chunk
        return output.decode(errors="replace").replace(f"\n{DONE}\n", "")

    def value(self, name):
        return self.run(f'printf "%s" "${name}"').strip()

    def stop(self):
        signal_group(self.pid, signal.SIGTERM)
        try:
            self.popen.wait(10)
        except subprocess.TimeoutExpired:
            signal_group(self.pid, signal.SIGKILL)
            self.popen.wait(10)
        self.popen.stdin.close()
        self.popen.stdout.close()


def quiet_port():
    """A free loopback port below the range the system draws the local ports of connections
    from, so that no connection of another test takes it before the walkthrough's server binds
    it, some seconds later."""
    low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    for port in random.sample(range(low // 2, low), 100):
        with socket.socket() as sock:
            try:
                sock.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError(f"no free port below {low}")


def signal_group(pid, number):
    try:
        os.killpg(pid, number)
    except ProcessLookupError:
        pass


def private_apache(system, ports, paths):
    """A copy of Debian's /etc/apache2 whose logs, run and lock files stay in system, on the
    loopback ports given for 80 and 443, with the walkthrough's paths substituted in it too."""
    confdir = system / "apache2"
    shutil.copytree("/etc/apache2", confdir, symlinks=True)
    envvars = (confdir / "envvars").read_text()
    for kind in ("run", "lock", "log"):
        (system / f"apache-{kind}").mkdir()
        envvars = re.sub(rf"/var/{kind}/apache2\$SUFFIX", str(system / f"apache-{kind}"), envvars)
    (confdir / "envvars").write_text(envvars)
    for conf in (confdir / "ports.conf", *confdir.glob("sites-available/*.conf")):
        text = conf.read_text()
        for port, private in ports.items():  # Debian's sites, the default one among them
            text = text.replace(f"Listen {port}\n", f"Listen 127.0.0.1:{private}\n")
            text = text.replace(f"<VirtualHost *:{port}>", f"<VirtualHost *:{private}>")
            text = text.replace(f"<VirtualHost _default_:{port}>",
                                f"<VirtualHost _default_:{private}>")
        conf.write_text(text)
    main = confdir / "apache2.conf"
    text = main.read_text()
    for old, new in paths:
        text = text.replace(old, new)
    main.write_text(text)
    return confdir


class WalkthroughTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(self.enterContext(tempfile.TemporaryDirectory())).resolve()
        self.system = self.folder / "system"  # stands for the machine's system-wide files
        for sub in ("www", "etc", "opt", "systemd", "ssl/certs", "ssl/private", "postgresql"):
            (self.system / sub).mkdir(parents=True)
        self.trial = self.folder / "station-trial"
        self.server_port_file = self.trial / "server" / "port"
        self.status_port_file = self.trial / "server" / "status-port"
        self.ports = {80: quiet_port(), 443: quiet_port()}

    def substitutions(self, cluster, confdir):
        """(what it stands for, the walkthrough's text, the test's) in the order applied."""
        system, ports, trial = self.system, self.ports, self.trial
        apache_pid = system / "apache-run" / "apache2.pid"
        return [
            ("the trial's folder", "trial=~/station-trial", f"trial={trial}"),
            ("the package: the build under test, packed into the trial's folder",
             "scripts/package.sh linux-x86_64",
             f"PACKAGE_BUILD={BUILD} PACKAGE_DIST={trial}/dist scripts/package.sh linux-x86_64"),
            ("the package's folder", "dist/station-", f"{trial}/dist/station-"),
            ("the reference server's port: one it picks, in a file", "--port 8080",
             f"--port 0 --port-file {self.server_port_file}"),
            ("the module's port 80, to the reference server's", "80=8080",
             f'80=$(cat "{self.server_port_file}")'),
            ("the status page's port: one it picks, in a file", "--status-port 8081",
             f"--status-port 0 --status-port-file {self.status_port_file}"),
            ("the status page's address", "127.0.0.1:8081/",
             f'127.0.0.1:$(cat "{self.status_port_file}")/'),
            ("the module's port 80, to Apache's", "--pin 1234 --ready-file",
             f"--pin 1234 --port-map 80={ports[80]} --ready-file"),
            ("the station computer's folder", "/opt/station", f"{system}/opt/station"),
            ("systemd's units", "/etc/systemd/system/", f"{system}/systemd/"),
            ("systemd's reload: the units checked", "systemctl daemon-reload",
             f"systemd-analyze verify {system}/systemd/station-upload.timer"),
            ("the schedule's start: no module here to run it on",
             "systemctl enable --now station-upload.timer",
             f"test -f {system}/systemd/station-upload.service"),
            ("the packages: installed already, by scripts/common.sh", "apt-get install -y",
             "dpkg-query -W"),
            ("the web server's files", "/var/www/", f"{system}/www/"),
            ("the server's settings", "/etc/station-upload", f"{system}/etc/station-upload"),
            ("the certificates", "/etc/ssl/", f"{system}/ssl/"),
            ("Debian's cluster settings", "/etc/postgresql/15/main/", f"{system}/postgresql/"),
            ("Debian's cluster's socket", "/var/run/postgresql", str(cluster.socket_dir)),
            ("the cluster's reload", "systemctl reload postgresql",
             f"kill -HUP $(head -n 1 {cluster.data}/postmaster.pid)"),
            ("Apache's settings", "/etc/apache2/", f"{confdir}/"),
            ("Apache's port 80", "<VirtualHost *:80>", f"<VirtualHost *:{ports[80]}>"),
            ("Apache's port 443", "<VirtualHost *:443>", f"<VirtualHost *:{ports[443]}>"),
            ("Apache's start, in the foreground of a time-out, until it answers",
             "systemctl reload apache2",
             f"(timeout --kill-after=5 {LIFETIME} apache2ctl -DFOREGROUND"
             f" >{system}/apache-log/console.log 2>&1 & echo $! >{system}/apache.timeout.pid)\n"
             f"timeout 60 sh -c 'until [ -s {apache_pid} ] &&"
             f" curl -so /dev/null http://127.0.0.1:{ports[80]}/; do sleep 0.1; done'"),
            ("the page's port 443, this machine for the server's name",
             f"--resolve {SERVER_NAME}:443:", f"--resolve {SERVER_NAME}:{ports[443]}:"),
            ("the page's address", f"https://{SERVER_NAME}/status",
             f"https://{SERVER_NAME}:{ports[443]}/status"),
        ]

    def start_cluster(self):
        """Debian's cluster as its package sets it up: the superuser postgres by peer
        authentication, Debian's pg_hba.conf and pg_ident.conf (copies)."""
        conf = self.system / "postgresql"
        for name in ("pg_hba.conf", "pg_ident.conf"):
            shutil.copy(next(Path("/etc/postgresql").glob(f"*/main/{name}")), conf / name)
        owner = pwd.getpwnam("postgres")
        station._reachable_by(owner, conf)
        for path in (conf, *conf.iterdir()):
            os.chown(path, owner.pw_uid, owner.pw_gid)
        cluster = postgres.start(self.folder, LIFETIME, owner="postgres", superuser="postgres",
                                 auth="peer", database=None,
                                 settings={"hba_file": conf / "pg_hba.conf",
                                           "ident_file": conf / "pg_ident.conf"})
        self.addCleanup(cluster.stop)
        return cluster

    def stop_apache(self):
        """timeout leads Apache's process group and passes the TERM on; Apache removes its pid
        file once it has stopped. What is left after 15 s gets a KILL."""
        group_file = self.system / "apache.timeout.pid"
        if group_file.exists():
            signal_group(int(group_file.read_text()), signal.SIGTERM)
            deadline = time.monotonic() + 15
            while (self.system / "apache-run" / "apache2.pid").exists() and \
                    time.monotonic() < deadline:
                time.sleep(0.1)
            signal_group(int(group_file.read_text()), signal.SIGKILL)

    def blocks(self, substitutions):
        text = WALKTHROUGH.read_text()
        blocks = BLOCK.findall(text)
        self.assertGreater(len(blocks), 10)
        self.assertEqual([name for name, old, _ in substitutions if old not in text], [],
                         "the walkthrough no longer says what these stand in for: update them")
        for _, old, new in substitutions:
            blocks = [block.replace(old, new) for block in blocks]
        return blocks

    @unittest.skipUnless(os.geteuid() == 0, "the walkthrough is run as root")
    def test_a_newcomer_reaches_the_status_page_with_the_delivered_readings(self):
        web = pwd.getpwnam("www-data")
        station._reachable_by(web, self.system / "www")
        cluster = self.start_cluster()
        confdir = private_apache(self.system, self.ports, [("/var/www/", f"{self.system}/www/")])
        self.addCleanup(self.stop_apache)
        # Besides the substitutions: the Debian tools that change Apache's settings (a2ensite,
        # apache2ctl) work on the private copy, PostgreSQL's clients reach the private cluster,
        # and nothing is written into the home folder.
        env = dict(os.environ, APACHE_CONFDIR=str(confdir), PGHOST=str(cluster.socket_dir),
                   HOME=str(self.folder))
        shell = Shell(station.REPO, env)
        self.addCleanup(shell.stop)
        # What each part ends with, checked after its block of that text (the walkthrough's).
        checks = [("127.0.0.1:8081/status", self.check_reference_server),
                  ("systemctl enable", self.check_schedule),
                  ("https://upload.example.org/status", self.check_apache_on_postgresql)]
        originals = BLOCK.findall(WALKTHROUGH.read_text())
        blocks = self.blocks(self.substitutions(cluster, confdir))
        for number, (original, block) in enumerate(zip(originals, blocks), 1):
            try:
                output = shell.run(block)
            except RuntimeError as error:
                self.fail(f"block {number} of the walkthrough:\n{block}\n-- output:\n{error}"
                          f"{self.logs()}")
            for text, check in checks:
                if text in original:
                    check(shell, cluster, output)
        self.assertEqual([text for text, _ in checks if not any(text in o for o in originals)],
                         [])

    def logs(self):
        """The logs of the trial's server, simulator and Apache, for a failure's message."""
        paths = [*self.trial.glob("*.log"), *self.trial.glob("server/*.log"),
                 *self.system.glob("apache-log/*.log")]
        return "".join(f"\n-- {path}:\n{path.read_text(errors='replace')[-3000:]}"
                       for path in paths)

    def check_reference_server(self, shell, cluster, output):
        """Part 1's end: three readings delivered, shown by the tool and on the page."""
        self.assertEqual(station.db_rows(self.trial / "server" / "uploads.db"),
                         [(1, 13, 2, 417), (1, 14, 2, 421), (1, 15, 2, 398)])
        log = (self.trial / "server" / "server.log").read_text()
        self.assertEqual(log.count("station=1 200 "), 3, log)
        self.assertRegex(output, r"\n +1  - +enabled +20[0-9T:-]+Z, 0 min ago +3 +- +- +-\n")
        self.assertIn("silent for more than 24 h: none", output)
        password = shell.value("operator_password")
        port = int(self.status_port_file.read_text())
        self.assert_status_page(http.client.HTTPConnection("127.0.0.1", port, timeout=30),
                                password)
        dom = self.browse(f"http://ops:{password}@127.0.0.1:{port}/status")
        self.assertIn('<a href="/status/1">1</a>', dom)
        self.assertIn('data-label="Readings in 24 h">3</td>', dom)
        self.assertIn('aria-label="station 1, last 7 days, blocks 2"', dom)

    def assert_status_page(self, connection, password, host="127.0.0.1"):
        login = base64.b64encode(f"ops:{password}".encode()).decode()
        connection.request("GET", "/status", headers={"Authorization": f"Basic {login}",
                                                      "Host": host})
        reply = connection.getresponse()
        body = reply.read().decode()
        connection.close()
        self.assertEqual(reply.status, 200, body)
        self.assertIn('<a href="/status/1">1</a>', body)
        return body

    def check_schedule(self, shell, cluster, output):
        """Part 2: the station's folder and the schedule's units in place; the keys it changes
        are the example uploader.ini's."""
        changes = re.search(r"^```ini\n(.*?)^```$", WALKTHROUGH.read_text(), re.M | re.S)[1]
        keys = re.findall(r"^(\w+) =", changes, re.M)
        example = (station.REPO / "examples" / "uploader.ini").read_text()
        self.assertEqual([key for key in keys if not re.search(rf"^(# )?{key} =", example, re.M)],
                         [])
        self.assertGreater(len(keys), 5)
        units = self.system / "systemd"
        self.assertEqual(sorted(path.name for path in units.iterdir()),
                         ["station-upload.service", "station-upload.timer"])
        self.assertTrue((self.system / "opt" / "station" / "uploader").exists())

    def check_apache_on_postgresql(self, shell, cluster, output):
        """Part 3's end: the two readings in PostgreSQL, read by the tool as root and on the
        page over HTTPS, from Apache with Debian's default site disabled."""
        rows = cluster.sql("SELECT station_id, hour, block_id, data FROM uploads ORDER BY id")
        self.assertEqual(rows, [["1", "16", "2", "402"], ["1", "17", "2", "399"]])
        self.assertRegex(output, r"\n +1  - +enabled +20[0-9T:-]+Z, 0 min ago +2 +- +- +-\n")
        context = ssl.create_default_context(
            cafile=self.system / "ssl" / "certs" / f"{SERVER_NAME}.pem")
        context.check_hostname = False  # the certificate names the server, reached by address
        page = http.client.HTTPSConnection("127.0.0.1", self.ports[443], timeout=30,
                                           context=context)
        password = shell.value("operator_password")
        self.assert_status_page(page, password, host=SERVER_NAME)
        # The browser trusts the certificate as the HTTP client above checked it.
        mapped = f"MAP {SERVER_NAME}:443 127.0.0.1:{self.ports[443]}"
        dom = self.browse(f"https://ops:{password}@{SERVER_NAME}/status",
                          f"--host-resolver-rules={mapped}", "--ignore-certificate-errors")
        self.assertIn('data-label="Readings in 24 h">2</td>', dom)
        # Debian's default site disabled, the station's site takes port 80 whatever the Host
        # line names, such as the example uploader.ini's localhost.
        form = body(18, 2, 400, shell.value("station_password"))
        self.assertEqual(statuses(exchange(self.ports[80], request(form))), [200])
        plain = http.client.HTTPConnection("127.0.0.1", self.ports[80], timeout=30)
        plain.request("GET", "/status")
        self.assertEqual(plain.getresponse().status, 404)  # status.php is on the HTTPS site only
        plain.close()

    def browse(self, url, *options):
        """The page as headless Chromium rendered it (its own empty profile)."""
        profile = tempfile.mkdtemp(dir=self.folder)
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--no-sandbox",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--disable-dev-shm-usage",
                 "--dump-dom"]
        result = station.run([CHROMIUM, *flags, *options, url], self.folder, 120)
        self.assertFalse(result.timed_out, result.err[-2000:])
        self.assertEqual(result.returncode, 0, result.err[-2000:])
        return result.out


if __name__ == "__main__":
    unittest.main()
