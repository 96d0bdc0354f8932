"""A station on the test bench: the reference server (or Debian's Apache with the PHP form
handler), the module simulator and a program under test, all inside one temporary folder and
on loopback only.

Every process is started here and stopped here by its process id, also when the test fails;
each also gets a lifetime, so nothing outlives a test that is killed. Use it like this:

    with tempfile.TemporaryDirectory() as tmp, Station(tmp, sim_args=["--latency", "3"]) as st:
        result = st.run_uploader(uploader, ["13 2 417"], timeout=120)
        assert result.returncode == 0
        assert st.commands()[:3] == ["AT+CBC", "at+cgmi", "at+cpas"]
        assert st.rows() == [(1, 13, 2, 417)]

Station(folder, sim_args=(), server_args=(), *, password=PASSWORD, pin=PIN, station_id=1,
        ini=None, server=True, sim=True, lifetime=600, peer="server")
    Starts the server (station_id with password; peer "apache" for Apache with process.php,
    which takes no server_args), then the simulator (with --pin PIN and
    --port-map 80=<server port>; sim_args come after these and may override them), and writes
    uploader.ini in the folder. ini={key: value} overrides or adds keys, a value None drops
    the key. The tools' own files go to folder/peers/. Attributes: folder, peers, server,
    sim, link (the pseudo-terminal's link), ini_path.
  run_uploader(command, tosend=None, timeout=300, input=b"", env=None) -> Result
    Writes tosend.txt (a list of lines, each followed by LF; or a str or bytes written as
    it is; None writes nothing), runs command (a path or an argument list) in the folder.
  commands()   the command lines the simulator received, without CR
  records()    every transcript record (see tools/modemsim/transcript.py)
  tcp_sent()   the bytes the simulator sent to the server
  tcp_received()   the bytes the server sent to the simulator
  messages()   the text messages as (destination, text)
  rows()       the server's rows as (station_id, hour, block_id, data), in arrival order
  server_log()   the server's log, with a line for each reply that reached the simulator
  file(name)   bytes of a file in the folder, None when it does not exist (gprs.log ...)
  wait_for(predicate, timeout)   polls predicate(records) until it holds; the records
  stop()       stops everything; also done on leaving the with block

Functions, for tests that need the parts on their own:
  free_port() -> a free loopback TCP port (the tools pick their own when given 0)
  start_server(folder, stations={1: PASSWORD}, args=(), lifetime=600) -> Server
      .port .db .pid .stop() .log() (its stderr: one line per request); with --operators in
      args also the status page's port .status_port
  start_apache(folder, stations={1: PASSWORD}, lifetime=600, https=False) -> Apache, the same
      interface,
      with server/README.md's virtual host (at most APACHE_PER_ADDRESS connections at once
      from one address: tests with more clients spread them over 127.0.0.2 and up);
      .log(replies=0, timeout=10) is its access log (a line "STATUS METHOD TARGET VERSION"
      per request, written just after the reply: it waits for as many lines as replies),
      .errors() its error log, .root its folder; with https also the status page's virtual
      host on .https_port (settings' operators: .operators, not made); dsn=(PDO DSN, user)
      stores elsewhere than in the SQLite file .db
  start_sim(folder, args=(), link=None, lifetime=600) -> Sim
      .link .device .transcript .pid .stop() .records() .commands()
  write_ini(path, settings), write_tosend(path, lines)
  run(command, cwd, timeout, input=b"", env=None) -> Result
      .returncode .stdout .stderr (bytes) .out .err (text, Latin-1) .timed_out .seconds
  db_rows(path, with_time=False), open_port(path) (a raw pseudo-terminal end, 9600 8N1)
  read_transcript, commands, tcp_sent, messages, events, stream: the transcript readers
"""

import contextlib
import os
import pwd
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import termios
import time
import tty
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SIM = REPO / "tools" / "modem-sim"
SERVER = REPO / "server" / "upload_server.py"
PROCESS_PHP = REPO / "server" / "php" / "process.php"
APACHE = Path("/usr/sbin/apache2")
APACHE_MODULES = Path("/usr/lib/apache2/modules")
WEB_USER = "www-data"  # whom Apache serves as when the tests run as root, which it refuses
PYTHON = sys.executable
PASSWORD = "secretpw"
PIN = "1234"
START_TIMEOUT = 60.0

sys.path.insert(0, str(REPO / "tools"))
from modemsim.transcript import commands, events, messages, stream, tcp_sent  # noqa: E402
from modemsim.transcript import read as read_transcript  # noqa: E402
from modemsim.transcript import wait_for as wait_for_records  # noqa: E402


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Process:
    """A tool started in the background; output goes to NAME.out and NAME.err."""

    def __init__(self, name, argv, folder):
        self.name = name
        self.out_path = Path(folder) / f"{name}.out"
        self.err_path = Path(folder) / f"{name}.err"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen([str(a) for a in argv], cwd=folder,
                                          stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def log(self):
        return self.err_path.read_text(encoding="latin-1")

    def wait_for_file(self, path, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not Path(path).exists():
            if not self.alive():
                raise RuntimeError(f"{self.name} ended at start: {self.log()}")
            if time.monotonic() >= deadline:
                self.stop()
                raise RuntimeError(f"{self.name} not ready after {timeout} s: {self.log()}")
            time.sleep(0.02)
        return Path(path).read_text(encoding="utf-8").strip()

    def stop(self, timeout=5.0):
        if self.alive():
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
        self.popen.wait(timeout)


class Server(Process):
    def __init__(self, folder, stations, args, lifetime):
        folder = Path(folder)
        self.db = folder / "uploads.db"
        self.stations_path = folder / "stations.txt"
        self.stations_path.write_text("".join(f"{k} = {v}\n" for k, v in stations.items()))
        port_file, status_file = folder / "server.port", folder / "status.port"
        status = ["--status-port", "0", "--status-port-file", status_file] if (
            "--operators" in args) else []
        super().__init__("server", [PYTHON, SERVER, "--port", "0", "--port-file", port_file,
                                    "--db", self.db, "--stations", self.stations_path,
                                    "--lifetime", lifetime, *status, *args], folder)
        self.port = int(self.wait_for_file(port_file))
        self.status_port = int(self.wait_for_file(status_file)) if status else None


# Debian's settings where they shape a station's connection (apache2.conf, mods-enabled): keep-
# alive on with a 5 s time-out, the request read time-outs, the server's name in every reply,
# at most 150 workers. Fewer spare processes than Debian's five to ten, since many stations run
# side by side. The last part is the virtual host of server/README.md, with its per-address
# connection limit.
APACHE_CONF = """\
ServerRoot "{root}"
ServerName localhost
Listen 127.0.0.1:{port}
PidFile "{root}/apache.pid"
DefaultRuntimeDir "{root}/run"
ErrorLog "{root}/error.log"
LogLevel warn
{user}
LoadModule mpm_prefork_module {modules}/mod_mpm_prefork.so
LoadModule authz_core_module {modules}/mod_authz_core.so
LoadModule env_module {modules}/mod_env.so
LoadModule reqtimeout_module {modules}/mod_reqtimeout.so
LoadModule php_module {php}
LoadFile {pcre}
LoadModule qos_module {modules}/mod_qos.so
StartServers 2
MinSpareServers 1
MaxSpareServers 3
MaxRequestWorkers 150
Timeout 300
KeepAlive On
MaxKeepAliveRequests 100
KeepAliveTimeout 5
RequestReadTimeout header=20-40,minrate=500 body=10,minrate=500
HostnameLookups Off
ServerTokens OS
ServerSignature On
TraceEnable Off
LogFormat "%>s %r" request
CustomLog "{root}/access.log" request
<Directory />
    AllowOverride None
    Require all denied
</Directory>
<FilesMatch ".+\\.php$">
    SetHandler application/x-httpd-php
</FilesMatch>

<VirtualHost *:{port}>
    ServerName localhost
    DocumentRoot "{root}/www"
    SetEnv UPLOAD_SETTINGS "{root}/etc/upload.ini"
    RequestReadTimeout header=20-40,MinRate=500 body=10,MinRate=500
    QS_SrvMaxConnPerIP {per_address}
    <Directory "{root}/www">
        Require all granted
        LimitRequestBody 4096
    </Directory>
</VirtualHost>
"""
APACHE_PER_ADDRESS = 40  # connections at once from one address (server/README.md: K)
# The status page's virtual host (server/README.md): HTTPS with a certificate of the test's own,
# /status mapped to status.php.
APACHE_HTTPS_CONF = """
Listen 127.0.0.1:{https_port}
LoadModule ssl_module {modules}/mod_ssl.so
LoadModule alias_module {modules}/mod_alias.so
LoadModule headers_module {modules}/mod_headers.so
<VirtualHost *:{https_port}>
    ServerName localhost
    DocumentRoot "{root}/www"
    SetEnv UPLOAD_SETTINGS "{root}/etc/upload.ini"
    SSLEngine on
    SSLCertificateFile "{root}/etc/cert.pem"
    SSLCertificateKeyFile "{root}/etc/key.pem"
    RequestReadTimeout handshake=5 header=10-20,MinRate=500 body=10,MinRate=500
    QS_SrvMaxConnPerIP {status_per_address}
    Alias /status "{root}/www/gsm/status.php"
    <Directory "{root}/www">
        Require all granted
    </Directory>
    Header always set Content-Security-Policy "default-src 'none'; frame-ancestors 'none'" \
        "expr=-z resp('Content-Security-Policy')"
    Header always set X-Frame-Options DENY "expr=-z resp('X-Frame-Options')"
    Header always set X-Content-Type-Options nosniff "expr=-z resp('X-Content-Type-Options')"
    Header always set Referrer-Policy no-referrer "expr=-z resp('Referrer-Policy')"
    Header always set Cache-Control no-store "expr=-z resp('Cache-Control')"
</VirtualHost>
"""
APACHE_STATUS_PER_ADDRESS = 8  # connections at once from one address to the status page's site


def _make_certificate(folder):
    """A self-signed certificate for localhost, for the test's HTTPS only."""
    result = run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost", "-days",
                  "2", "-keyout", folder / "key.pem", "-out", folder / "cert.pem"],
                 folder, START_TIMEOUT)
    if result.returncode != 0:
        raise RuntimeError(f"openssl: {result.err}")


def _reachable_by(user, folder):
    """Lets user pass through the folders above folder, within the temporary folder."""
    top = Path(tempfile.gettempdir()).resolve()
    for path in folder.parents:
        if path == top:
            return
        if not path.stat().st_mode & 0o001:
            if top not in path.parents:
                raise RuntimeError(f"{user.pw_name} cannot reach {folder}")
            os.chmod(path, path.stat().st_mode | 0o001)


def _lost_its_port(errors):
    """Whether Apache ended because its port was taken: its message number for a failed bind,
    or the system's text, which may come in another language."""
    return "AH00072" in errors or "Address already in use" in errors


class Apache(Process):
    """Debian's Apache with mod_php serving server/php/process.php under a private set-up in
    folder/apache: its own configuration, loopback port, logs, pid file and SQLite database.
    It runs under coreutils' timeout, which ends it and its children after the lifetime."""

    def __init__(self, folder, stations, lifetime, https=False, dsn=None):
        self.root = Path(folder).resolve() / "apache"
        for sub in ("", "www", "www/gsm", "etc", "data", "run"):
            (self.root / sub).mkdir(exist_ok=True)
            (self.root / sub).chmod(0o755)
        for script in PROCESS_PHP.parent.iterdir():  # process.php and its companions
            shutil.copy(script, self.root / "www" / "gsm" / script.name)
        self.db = self.root / "data" / "uploads.db"
        self.access_log, self.error_log = self.root / "access.log", self.root / "error.log"
        stations_path = self.root / "etc" / "stations.txt"
        stations_path.write_text("".join(f"{k} = {v}\n" for k, v in stations.items()))
        stations_path.chmod(0o600)
        settings = self.root / "etc" / "upload.ini"
        settings.write_text(f"stations = {stations_path}\n" + (
            f'dsn = "{dsn[0]}"\ndb_user = {dsn[1]}\n' if dsn else f"dsn = sqlite:{self.db}\n"))
        self.operators = self.root / "etc" / "operators.txt"
        if https:
            settings.write_text(settings.read_text() + f"operators = {self.operators}\n")
            _make_certificate(self.root / "etc")
        user = ""
        if os.geteuid() == 0:
            web = pwd.getpwnam(WEB_USER)
            user = f"User {WEB_USER}\nGroup #{web.pw_gid}"
            _reachable_by(web, self.root)
            for path in (stations_path, settings, self.db.parent):
                os.chown(path, web.pw_uid, web.pw_gid)
        php = sorted(APACHE_MODULES.glob("libphp*.so"))
        if not php:
            raise RuntimeError(f"no PHP module in {APACHE_MODULES}: install libapache2-mod-php")
        # Debian 12's mod_qos leaves the PCRE library it needs to the server (see README).
        pcre = sorted(Path("/usr/lib").glob("*/libpcre.so.3"))
        if not (APACHE_MODULES / "mod_qos.so").exists() or not pcre:
            raise RuntimeError("no mod_qos: install libapache2-mod-qos and libpcre3")
        conf = self.root / "apache.conf"
        for _ in range(3):  # the free port may be taken before Apache binds it
            self.port, self.https_port = free_port(), free_port() if https else None
            conf.write_text((APACHE_CONF + (APACHE_HTTPS_CONF if https else "")).format(
                root=self.root, port=self.port, user=user, modules=APACHE_MODULES, php=php[-1],
                pcre=pcre[0], per_address=APACHE_PER_ADDRESS, https_port=self.https_port,
                status_per_address=APACHE_STATUS_PER_ADDRESS))
            super().__init__("apache", ["timeout", "--kill-after=5", lifetime, APACHE,
                                        "-d", self.root, "-f", conf, "-DFOREGROUND"], folder)
            if self._wait_listening(2 * START_TIMEOUT):
                return
            if not _lost_its_port(self.errors()):
                raise RuntimeError(f"apache ended at start: {self.errors()}")
        raise RuntimeError(f"apache found no free port: {self.errors()}")

    def _wait_listening(self, timeout):
        deadline = time.monotonic() + timeout
        while self.alive():
            if (self.root / "apache.pid").exists():
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return True
                except OSError:
                    pass
            if time.monotonic() >= deadline:
                self.stop()
                raise RuntimeError(f"apache not ready after {timeout} s: {self.errors()}")
            time.sleep(0.05)
        return False

    def log(self, replies=0, timeout=10.0):
        """The access log, once it holds a line for each of replies replies (Apache writes a
        request's line just after its reply), or after the time-out."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.access_log.read_text(encoding="latin-1") if self.access_log.exists() else ""
            if text.count("\n") >= replies or time.monotonic() >= deadline:
                return text
            time.sleep(0.02)

    def errors(self):
        logs = (self.error_log, self.err_path)
        return "".join(p.read_text(encoding="latin-1") for p in logs if p.exists())

    def stop(self, timeout=10.0):
        """timeout passes the TERM on to Apache's process group. What is left of the group then
        gets a KILL, while timeout's unreaped pid still holds the group's id."""
        if self.popen.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGTERM)
            deadline = time.monotonic() + timeout
            while (os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG) is None
                   and time.monotonic() < deadline):
                time.sleep(0.05)
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.pid, signal.SIGKILL)
        self.popen.wait(timeout)


class Sim(Process):
    def __init__(self, folder, args, link, lifetime):
        folder = Path(folder)
        self.link = Path(link) if link else folder / "modem"
        self.transcript = folder / "transcript.jsonl"
        ready_file = folder / "sim.ready"
        super().__init__("sim", [PYTHON, SIM, "--link", self.link, "--transcript",
                                 self.transcript, "--ready-file", ready_file,
                                 "--lifetime", lifetime, *args], folder)
        self.device = self.wait_for_file(ready_file)

    def records(self):
        return read_transcript(self.transcript)

    def commands(self):
        return commands(self.records())


def start_server(folder, stations=None, args=(), lifetime=600):
    return Server(folder, stations or {1: PASSWORD}, args, lifetime)


def start_apache(folder, stations=None, lifetime=600, https=False, dsn=None):
    return Apache(folder, stations or {1: PASSWORD}, lifetime, https, dsn)


def start_sim(folder, args=(), link=None, lifetime=600):
    return Sim(folder, args, link, lifetime)


def write_ini(path, settings):
    Path(path).write_text("".join(f"{k} = {v}\n" for k, v in settings.items()))


def write_tosend(path, lines):
    if isinstance(lines, str):
        lines = lines.encode("latin-1")
    elif not isinstance(lines, bytes):
        lines = "".join(line + "\n" for line in lines).encode("latin-1")
    Path(path).write_bytes(lines)


@dataclass
class Result:
    returncode: int
    stdout: bytes
    stderr: bytes
    timed_out: bool
    seconds: float

    @property
    def out(self):
        return self.stdout.decode("latin-1")

    @property
    def err(self):
        return self.stderr.decode("latin-1")


def run(command, cwd, timeout, input=b"", env=None):
    """Runs a program to its end or until the time-out, when it is killed with what it
    started (its process group, such as a browser's helpers that hold its output open)."""
    argv = [str(command)] if isinstance(command, (str, Path)) else [str(a) for a in command]
    started = time.monotonic()
    process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        stdout, stderr = process.communicate(input, timeout=timeout)
        timed_out = False
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate(timeout=10)
        timed_out = True
    return Result(process.returncode, stdout, stderr, timed_out, time.monotonic() - started)


def db_rows(path, with_time=False):
    if not Path(path).exists():
        return []
    columns = "station_id, hour, block_id, data" + (", received_at" if with_time else "")
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return db.execute(f"SELECT {columns} FROM uploads ORDER BY id").fetchall()
    finally:
        db.close()


def open_port(path):
    """Opens a pseudo-terminal end as the uploader does: raw, 9600 8N1, no controlling tty."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attributes = termios.tcgetattr(fd)
    attributes[4] = attributes[5] = termios.B9600
    termios.tcsetattr(fd, termios.TCSANOW, attributes)
    return fd


class Station:
    def __init__(self, folder, sim_args=(), server_args=(), *, password=PASSWORD, pin=PIN,
                 station_id=1, ini=None, server=True, sim=True, lifetime=600, peer="server"):
        if peer not in ("server", "apache") or (peer == "apache" and server_args):
            raise ValueError(f"peer {peer!r} with server_args {server_args!r}")
        self.folder = Path(folder)
        self.peers = self.folder / "peers"
        self.sim_args, self.server_args = list(sim_args), list(server_args)
        self.password, self.pin, self.station_id = password, pin, station_id
        self.ini_overrides = ini or {}
        self.want_server, self.want_sim = server, sim
        self.lifetime, self.peer = lifetime, peer
        self.server = self.sim = None
        self.link = self.peers / "modem"
        self.ini_path = self.folder / "uploader.ini"

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        self.peers.mkdir(parents=True, exist_ok=True)
        port_map = []
        if self.want_server:
            stations = {self.station_id: self.password}
            self.server = (start_apache(self.peers, stations, self.lifetime)
                           if self.peer == "apache" else
                           start_server(self.peers, stations, self.server_args, self.lifetime))
            port_map = ["--port-map", f"80={self.server.port}"]
        if self.want_sim:
            self.sim = start_sim(self.peers, ["--pin", self.pin, *port_map, *self.sim_args],
                                 self.link, self.lifetime)
        settings = {"server_address": "127.0.0.1", "server_host": "localhost",
                    "password": self.password, "pin": self.pin, "port": self.link,
                    "station_id": self.station_id, "apn": "net"}
        settings.update(self.ini_overrides)
        write_ini(self.ini_path, {k: v for k, v in settings.items() if v is not None})

    def stop(self):
        for process in (self.sim, self.server):
            if process is not None:
                process.stop()

    def run_uploader(self, command, tosend=None, timeout=300, input=b"", env=None):
        if tosend is not None:
            write_tosend(self.folder / "tosend.txt", tosend)
        return run(command, self.folder, timeout, input, env)

    def records(self):
        return self.sim.records()

    def commands(self):
        return commands(self.records())

    def tcp_sent(self):
        return tcp_sent(self.records())

    def tcp_received(self):
        return stream(self.records(), "tcp-in")

    def messages(self):
        return messages(self.records())

    def rows(self, with_time=False):
        return db_rows(self.server.db, with_time)

    def server_log(self):
        """The server's log, with a line for every reply that reached the module."""
        if self.peer != "apache":
            return self.server.log()  # the reference server logs a request before its reply
        return self.server.log(replies=self.tcp_received().count(b"HTTP/1."))

    def file(self, name):
        path = self.folder / name
        return path.read_bytes() if path.exists() else None

    def wait_for(self, predicate, timeout):
        return wait_for_records(self.sim.transcript, predicate, timeout)
