"""Several servers, one hub: two `websql serve` processes on the same PostgreSQL store behind
nginx, under a mixed load from 32 clients; one server is killed with SIGKILL halfway.

Checked: no acknowledged write is lost, every resume (each sent to the server that does not
hold the handle) either goes on or answers the owner's-gone fault, and the other server kept
answering. E2E_SCALEOUT_SECONDS sets the length of the run (60 by default).
"""

import http.client
import os
import pwd
import random
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest
from lxml import etree

from conftest import USERS, Reply, Server, WEBSQL, envelope, free_port, run

CLIENTS = 32
SECONDS = float(os.environ.get("E2E_SCALEOUT_SECONDS", "60"))
ATTRS = "{urn:quorvex-soap:attributes}"

GET = envelope("<QX_Get><object>Disk</object><attribute>Mount_Point</attribute>"
               "<afilter>System_Name;EQ;gamma:DM</afilter></QX_Get>")
PERSIST = envelope('<QX_Get persist="yes"><object>CPU</object><attribute>CPU_ID</attribute>'
                   "<afilter>System_Name;EQ;beta:DM</afilter></QX_Get>")
RESUME = ('<QX_Get handle="%s"><object>CPU</object><attribute>CPU_ID</attribute>'
          "<afilter>System_Name;EQ;beta:DM</afilter></QX_Get>")
OWNER_GONE = re.compile(r"^Request (\d+) is held by server (\d+), which is gone\.$")


def pg_bin():
    for version in ("16", "15", "14", "13"):
        b = "/usr/lib/postgresql/%s/bin" % version
        if os.access(os.path.join(b, "initdb"), os.X_OK):
            return b
    return None


class PostgreSQL:
    """A PostgreSQL server of the test's own: initdb in a temporary directory (as the postgres
    system user when run as root), pg_ctl on a free loopback port."""

    def __init__(self):
        self.bin = pg_bin()
        self.dir = tempfile.mkdtemp(prefix="zwb_e2e_pg_")
        self.port = 0
        self.as_user = []
        if os.geteuid() == 0:
            self.as_user = ["runuser", "-u", "postgres", "--"]
            os.chown(self.dir, pwd.getpwnam("postgres").pw_uid, -1)

    def _run(self, *args):
        return run(self.as_user + list(args), timeout=120)

    def start(self):
        data = os.path.join(self.dir, "data")
        r = self._run(os.path.join(self.bin, "initdb"), "-D", data, "-U", "zwb", "--auth=trust",
                      "-E", "UTF8", "--no-locale", "--no-sync")
        assert r.returncode == 0, r.stdout + r.stderr
        for _ in range(5):
            port = free_port()
            options = ("-p %d -k %s -c listen_addresses=127.0.0.1 -c max_connections=200"
                       % (port, self.dir))
            r = self._run(os.path.join(self.bin, "pg_ctl"), "-D", data, "-l",
                          os.path.join(self.dir, "log"), "-w", "-t", "60", "-o", options, "start")
            if r.returncode == 0:
                self.port = port
                return self
        raise AssertionError("pg_ctl could not start PostgreSQL:\n" + r.stdout + r.stderr)

    def database(self, name):
        r = self._run(os.path.join(self.bin, "createdb"), "-h", "127.0.0.1", "-p",
                      str(self.port), "-U", "zwb", name)
        assert r.returncode == 0, r.stderr
        return "postgresql://zwb@127.0.0.1:%d/%s" % (self.port, name)

    def stop(self):
        if self.port:
            self._run(os.path.join(self.bin, "pg_ctl"), "-D", os.path.join(self.dir, "data"),
                      "-m", "fast", "-w", "stop")
        shutil.rmtree(self.dir, ignore_errors=True)


NGINX_CONF = """
daemon off;
worker_processes 2;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  upstream websql {
    server 127.0.0.1:%(one)d max_fails=1 fail_timeout=30s;
    server 127.0.0.1:%(two)d max_fails=1 fail_timeout=30s;
  }
  server {
    listen 127.0.0.1:%(port)d;
    location / {
      proxy_pass http://websql;
      proxy_next_upstream error timeout;
    }
  }
}
"""


class Nginx:
    def __init__(self, root, ports):
        self.dir = root
        self.port = free_port()
        self.conf = os.path.join(root, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(NGINX_CONF % {"dir": root, "one": ports[0], "two": ports[1],
                                  "port": self.port})
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while time.time() < deadline:
            assert self.proc.poll() is None, "nginx ended: " + self.proc.stderr.read().decode()
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                c.request("GET", "/")
                c.getresponse().read()
                c.close()
                return self
            except OSError:
                time.sleep(0.1)
        raise AssertionError("nginx did not answer")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def exchange(port, body):
    """One SOAP request on a connection of its own: (Reply or None, when it started, ended)."""
    started = time.time()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", "/websql/soap", body=body.encode(),
                     headers={"Content-Type": "text/xml; charset=utf-8"})
        r = conn.getresponse()
        return Reply(r.status, dict(r.getheaders()), r.read()), started, time.time()
    except (OSError, http.client.HTTPException):
        return None, started, time.time()
    finally:
        conn.close()


def rows_of(reply):
    return [{etree.QName(c).localname: c.text for c in row}
            for row in reply.xml.iter(ATTRS + "ROW")]


class Load:
    """What the clients saw, shared by them under one lock."""

    def __init__(self, balancer, servers):
        self.balancer = balancer
        self.servers = servers  # id -> Server
        self.killed = None  # (id, time of the kill)
        self.lock = threading.Lock()
        self.acknowledged = []
        self.errors = []
        self.resumed = 0
        self.forwarded = 0
        self.owner_gone = 0
        self.after_kill = 0
        self.handles = {}  # server id -> a handle it issued
        self.finished = threading.Event()  # the clients stop

    def in_flight_at_kill(self, started, ended, server_id=None):
        """A request that was under way when the server (any, or `server_id`) was killed."""
        k = self.killed
        return (k is not None and (server_id is None or server_id == k[0])
                and started <= k[1] + 0.5 and ended >= k[1])

    def note(self, **counts):
        with self.lock:
            for name, n in counts.items():
                setattr(self, name, getattr(self, name) + n)


def wait_for(condition, seconds):
    deadline = time.time() + seconds
    while not condition() and time.time() < deadline:
        time.sleep(0.1)


class Client(threading.Thread):
    def __init__(self, load, number):
        super().__init__(daemon=True)
        self.load = load
        self.number = number
        self.alerts = 0

    def fail(self, what, reply):
        with self.load.lock:
            self.load.errors.append("client %d, %s: %s" % (
                self.number, what, reply.text[:400] if reply else "no answer"))

    def counted(self, ended):
        if self.load.killed is not None and ended > self.load.killed[1]:
            self.load.note(after_kill=1)

    def read(self):
        r, started, ended = exchange(self.load.balancer, GET)
        if r is None or r.status == 502:
            if not self.load.in_flight_at_kill(started, ended):
                self.fail("read", r)
            return
        if [x["Mount_Point"] for x in rows_of(r)] != ["/", "/var", "/home"]:
            self.fail("read", r)
        self.counted(ended)

    def alert(self):
        name = "E2E_Scale_%d_%d" % (self.number, self.alerts)
        self.alerts += 1
        r, started, ended = exchange(self.load.balancer, envelope(
            "<QX_Alert><name>%s</name><source>scale:DM</source></QX_Alert>" % name))
        if r is None or r.status == 502:
            if not self.load.in_flight_at_kill(started, ended):
                self.fail("alert", r)
            return
        if rows_of(r) != [{"RC": "0"}]:
            self.fail("alert", r)
            return
        with self.load.lock:
            self.load.acknowledged.append(name)
        self.counted(ended)

    def persist(self):
        r, started, ended = exchange(self.load.balancer, PERSIST)
        if r is None or r.status == 502:
            if not self.load.in_flight_at_kill(started, ended):
                self.fail("persist", r)
            return
        table = r.xml.find(".//%sTABLE" % ATTRS)
        handle = table.get("handle") if table is not None else None
        if not handle or [x["CPU_ID"] for x in rows_of(r)] != ["Aggregate", "0", "1"]:
            self.fail("persist", r)
            return
        owner = int(handle) >> 28
        if owner not in self.load.servers:
            self.fail("handle %s names no server" % handle, r)
            return
        self.load.handles[owner] = handle
        # The resume goes to the server that does not hold the handle, as long as it lives.
        other = [i for i in self.load.servers if i != owner][0]
        killed = self.load.killed
        target = other if killed is None or killed[0] != other else owner
        r, started, ended = exchange(self.load.servers[target].port, envelope(RESUME % handle))
        if r is None:
            if not self.load.in_flight_at_kill(started, ended, target):
                self.fail("resume of %s at server %d" % (handle, target), r)
            return
        fault = r.fault()
        if fault is not None:
            m = OWNER_GONE.match(fault[1] or "")
            dead = self.load.killed
            if (not m or int(m.group(1)) != int(handle) or int(m.group(2)) != owner
                    or dead is None or dead[0] != owner):
                self.fail("resume of %s at server %d" % (handle, target), r)
                return
            self.load.note(owner_gone=1)
        else:
            table = r.xml.find(".//%sTABLE" % ATTRS)
            if (table is None or table.get("handle") != handle
                    or [x["CPU_ID"] for x in rows_of(r)] != ["Aggregate", "0", "1"]):
                self.fail("resume of %s at server %d" % (handle, target), r)
                return
            self.load.note(resumed=1, forwarded=1 if target != owner else 0)
        self.counted(ended)

    def run(self):
        rnd = random.Random(self.number)
        while not self.load.finished.is_set():
            rnd.choice((self.read, self.read, self.alert, self.persist, self.persist))()


@pytest.fixture(scope="module")
def postgresql():
    if pg_bin() is None:
        pytest.skip("PostgreSQL is not installed (Debian package postgresql)")
    if shutil.which("nginx") is None:
        pytest.skip("nginx is not installed (Debian package nginx)")
    pg = PostgreSQL().start()
    yield pg
    pg.stop()


def test_two_servers_behind_nginx_lose_nothing_when_one_is_killed(postgresql, stores,
                                                                  tmp_path_factory):
    url = postgresql.database("scaleout")
    r = run([WEBSQL, "hub", "init", "--store", url, "open", "--demo"])
    assert r.returncode == 0, r.stdout + r.stderr

    # No handle expires during the run (a slow machine must not turn a late resume into a new
    # request), and the bounds on persisted requests are above what the run makes: every
    # client shares one address, which the per-client bound would count as one.
    common = {"ZWB_HUB_STORE_OPEN": url, "ZWB_REQUEST_EXPIRY": "600",
              "ZWB_MAX_PERSISTED": "200000", "ZWB_MAX_PERSISTED_PER_USER": "200000",
              "VWP_THREADS": "16"}
    servers = {i: Server(str(tmp_path_factory.mktemp("scale%d" % i)), stores,
                         name="server %d" % i, env=dict(common, ZWB_SERVER_ID=str(i)))
               for i in (1, 2)}
    peers = ",".join("%d=http://127.0.0.1:%d" % (i, s.port) for i, s in servers.items())
    for s in servers.values():
        s.env["ZWB_PEERS"] = peers
        s.start()
    nginx = Nginx(str(tmp_path_factory.mktemp("nginx")), [s.port for s in servers.values()])
    try:
        nginx.start()
        load = Load(nginx.port, servers)
        clients = [Client(load, i) for i in range(CLIENTS)]
        for c in clients:
            c.start()
        # Each half runs at least SECONDS / 2, and on a slow machine until enough resumes were
        # forwarded before the kill, and enough requests answered after it.
        time.sleep(SECONDS / 2)
        wait_for(lambda: load.forwarded > CLIENTS, SECONDS * 2)
        victim, survivor = servers[1], servers[2]
        victim.proc.send_signal(signal.SIGKILL)
        load.killed = (1, time.time())
        victim.proc.wait(timeout=30)
        time.sleep(SECONDS / 2)
        wait_for(lambda: load.after_kill > CLIENTS, SECONDS * 2)
        load.finished.set()
        for c in clients:
            c.join(timeout=SECONDS + 120)
            assert not c.is_alive(), "client %d hangs" % c.number
    finally:
        nginx.stop()

    assert not load.errors, "\n".join(load.errors[:10])
    # Resumes went on at the other server (forwarded) before the kill, and the survivor kept
    # answering after it, owner's-gone faults included.
    counts = {k: getattr(load, k) for k in ("resumed", "forwarded", "owner_gone", "after_kill")}
    assert load.forwarded > CLIENTS, counts
    assert load.after_kill > CLIENTS, counts
    r, _, _ = exchange(survivor.port, GET)
    assert r is not None and [x["Mount_Point"] for x in rows_of(r)] == ["/", "/var", "/home"]
    # A handle of the killed server, resumed at the survivor: the owner is gone.
    handle = load.handles[1]
    r, _, _ = exchange(survivor.port, envelope(RESUME % handle))
    fault = r.fault()
    assert fault is not None and fault[0] == "SOAP-ENV:Server", r.text
    assert fault[1] == "Request %s is held by server 1, which is gone." % handle, r.text
    assert fault[2].startswith("no answer from it: "), r.text

    # Every acknowledged write is in the shared store.
    env = dict(os.environ, ZWB_HUB_STORE_OPEN=url)
    r = run([WEBSQL, "hub", "sql", "open",
             "SELECT SITNAME FROM Q9SRV.TSITSTSH WHERE SITNAME LIKE 'E2E_Scale_%'"], env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    stored = set(r.stdout.splitlines()[1:-1])
    missing = [n for n in load.acknowledged if n not in stored]
    assert load.acknowledged and not missing, missing[:10]

    # The survivor's error trace holds only what the kill explains: forwards to the dead
    # server that found no answer, and requests that server held.
    survivor.expect_trace(r"Resume of request \d+ held by server 1 not answered")
    survivor.expect_trace(r"SOAP|soap|curl|Couldn't connect|Connection refused|Route to")
    survivor.stop()


def test_resumes_are_answered_by_the_server_that_holds_them(postgresql, stores,
                                                             tmp_path_factory):
    """Without a balancer: the owner's answers come back through the other server as they
    are, its access gate included, and an owner the peer list does not name is gone."""
    urls = {}
    for hub, extra in (("open", ["--demo"]), ("secure", ["--demo", "--validate"])):
        urls[hub] = postgresql.database("forward_" + hub)
        r = run([WEBSQL, "hub", "init", "--store", urls[hub], hub] + extra)
        assert r.returncode == 0, r.stdout + r.stderr
    env = {"ZWB_HUB_STORE_OPEN": urls["open"], "ZWB_HUB_STORE_SECURE": urls["secure"]}
    for user, password in USERS.items():
        r = run([WEBSQL, "hub", "user", "add", "secure", user], stdin=password + "\n",
                env=dict(os.environ, **env))
        assert r.returncode == 0, r.stderr
    servers = {i: Server(str(tmp_path_factory.mktemp("forward%d" % i)), stores,
                         name="server %d" % i, env=dict(env, ZWB_SERVER_ID=str(i)))
               for i in (1, 2)}
    peers = ",".join("%d=http://127.0.0.1:%d" % (i, s.port) for i, s in servers.items())
    for s in servers.values():
        s.env["ZWB_PEERS"] = peers
        s.start()
    one, two = servers[1], servers[2]

    def credentials(user):
        return "<userid>%s</userid><password>%s</password>" % (user, USERS[user])

    get = ("<QX_Get%s><object>CPU</object><attribute>CPU_ID</attribute>"
           "<afilter>System_Name;EQ;beta:DM</afilter>%s</QX_Get>")
    r = one.soap(get % (' persist="yes"', credentials("alice")), service="secure")
    handle = r.xml.find(".//%sTABLE" % ATTRS).get("handle")
    assert int(handle) >> 28 == 1, r.text

    # The maker goes on at the other server; its rows and handle are the owner's.
    r = two.soap(get % (' handle="%s"' % handle, credentials("alice")), service="secure")
    assert r.fault() is None, r.text
    assert r.xml.find(".//%sTABLE" % ATTRS).get("handle") == handle, r.text
    assert [x["CPU_ID"] for x in rows_of(r)] == ["Aggregate", "0", "1"], r.text
    # Another user is refused by the owner's gate, and the refusal is the reply.
    one.expect_trace(r"Request \d+ of 'alice' refused to 'bob'|Resume of request \d+ refused")
    r = two.soap(get % (' handle="%s"' % handle, credentials("bob")), service="secure")
    assert r.fault() == ("SOAP-ENV:Client", "Invalid handle", None), r.text
    # Strangers fare no better through the other server: the owner's gate answers them.
    # (The entry of the forwarding server already refuses a call without credentials.)
    one.expect_trace(r"Must specify a Userid or Password|Create Path Error|logon|Logon")
    two.expect_trace(r"Must specify a Userid or Password")
    strangers = [("no credentials", "", "Missing Userid or Password for TRV validation."),
                 ("wrong password", "<userid>alice</userid><password>guess</password>",
                  "TRV logon validation failed.")]
    for name, given, text in strangers:
        r = two.soap(get % (' handle="%s"' % handle, given), service="secure")
        assert r.fault() is not None and r.fault()[:2] == ("SOAP-ENV:Client", text), (name, r.text)
    # The maker's request is still there, unchanged by the refusals.
    r = one.soap(get % (' handle="%s"' % handle, credentials("alice")), service="secure")
    assert r.xml.find(".//%sTABLE" % ATTRS).get("handle") == handle, r.text
    # A handle of a server that the peer list does not name.
    two.expect_trace(r"Resume of request \d+ held by server 5 not answered")
    stranger = (5 << 28) | 4711
    r = two.soap(get % (' handle="%d"' % stranger, credentials("alice")), service="secure")
    assert r.fault() == ("SOAP-ENV:Server",
                         "Request %d is held by server 5, which is gone." % stranger,
                         "ZWB_PEERS names no such server"), r.text
    for s in servers.values():
        s.stop()


def test_a_server_id_that_cannot_be_read_stops_the_start(tmp_path):
    env = dict(os.environ, ZWB_STATE_DIRECTORY=str(tmp_path),
               VWP_LISTEN="127.0.0.1:%d" % free_port())
    for value in ("16", "two", "-1"):
        r = run([WEBSQL, "serve"], env=dict(env, ZWB_SERVER_ID=value))
        assert r.returncode == 1, r.stdout + r.stderr
        assert "websql serve: ZWB_SERVER_ID is not a number from 0 to 15" in r.stderr, r.stderr
        assert "serving" not in r.stdout, r.stdout
