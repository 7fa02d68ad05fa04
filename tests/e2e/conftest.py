"""Fixtures of the end-to-end suite: a real `websql serve` on loopback against fresh hub stores.

Every server runs in its own temporary directory holding a copy of www/, the hub stores (an
open demo hub and a validating one with users) and a hub list file naming both. A server is
stopped with SIGTERM; a non-zero exit, a sanitizer report or an error trace line that the test
did not announce with `server.expect_trace(...)` fails the test.
"""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from xml.sax.saxutils import escape

import pytest
from lxml import etree

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WEBSQL = os.path.abspath(os.environ.get("WEBSQL_BIN", os.path.join(SOURCE_DIR, "build", "asan", "tools",
                                                    "websql", "websql")))
ARTEFACTS = os.environ.get("E2E_ARTEFACTS", os.path.join(tempfile.gettempdir(), "websql-e2e"))

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
USERS = {"alice": "Secret-1", "bob": "Secret-2"}

HUB_FILE = """<?xml version="1.0" encoding="UTF-8"?>
<ENTERPRISE>
<HUB><TRV_Name>ip:open</TRV_Name><Service_Name>websql</Service_Name><Alias>open</Alias></HUB>
<HUB><TRV_Name>ip:secure</TRV_Name><Service_Name>secure</Service_Name><Alias>secure</Alias></HUB>
</ENTERPRISE>
"""

SANITIZER = re.compile(r"ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error:|"
                       r"SUMMARY: (Address|Undefined|Leak)")


def run(args, stdin=None, env=None, timeout=60):
    return subprocess.run(args, input=stdin, capture_output=True, text=True, env=env,
                          timeout=timeout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body>%s</SOAP-ENV:Body>'
            '</SOAP-ENV:Envelope>' % (SOAP_ENV, body))


def element(tag, value):
    return "<%s>%s</%s>" % (tag, escape(value), tag)


def local(node):
    return etree.QName(node).localname


class Reply:
    """One HTTP reply; `xml` is parsed on first use."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body
        self._xml = None

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    @property
    def xml(self):
        if self._xml is None:
            self._xml = etree.fromstring(self.body)
        return self._xml

    def fault(self):
        """(faultcode, faultstring, detail) of a SOAP fault, or None."""
        for node in self.xml.iter("{%s}Fault" % SOAP_ENV):
            get = lambda tag: node.findtext(tag)
            return get("faultcode"), get("faultstring"), get("detail")
        return None

    def tables(self):
        """The top-level result tables: dicts of name, object, handle and rows."""
        out = []
        for t in self.xml.iter():
            if not isinstance(t.tag, str) or local(t) != "TABLE":
                continue
            if any(local(a) == "ROW" for a in t.iterancestors()):
                continue
            rows = []
            for data in t:
                if local(data) != "DATA":
                    continue
                for row in data:
                    if local(row) == "ROW":
                        rows.append({local(c): (c.text or "") for c in row})
            out.append({"name": t.get("name"), "handle": t.get("handle"),
                        "object": "".join(x.text or "" for x in t if local(x) == "OBJECT"),
                        "rows": rows, "node": t})
        return out

    def rows(self):
        tables = self.tables()
        assert len(tables) == 1, self.text
        return tables[0]["rows"]


class Server:
    """A running `websql serve` with its own directory, hub stores and trace file."""

    def __init__(self, root, stores, hosted=False, store=None, env=None, name="server"):
        self.root = root
        self.name = name
        self.www = os.path.join(root, "www")
        self.hubs = os.path.join(root, "hubs")
        shutil.copytree(os.path.join(SOURCE_DIR, "www"), self.www)
        shutil.copytree(stores, self.hubs)
        with open(os.path.join(self.www, "zwbxhubs.xml"), "w") as f:
            f.write(HUB_FILE)
        self.port = free_port()
        self.trace = os.path.join(root, "trace.log")
        self.stdout = os.path.join(root, "stdout.txt")
        self.stderr = os.path.join(root, "stderr.txt")
        self.env = dict(os.environ)
        self.env.update({
            "VWP_LISTEN": "127.0.0.1:%d" % self.port,
            "ZWB_DIRECTORY": self.www,
            "ZWB_HUB_STORES": self.hubs,
            "QX_ATTRLIB": os.path.join(SOURCE_DIR, "data", "attrlib"),
            "ZWB_TRACE_FILE": self.trace,
            "ZWB_TRACE": "error",
            "VWP_ACCESS_LOG": os.path.join(root, "access.log"),
        })
        self.env.update(env or {})
        args = [WEBSQL, "serve"]
        if hosted:
            args.append("--hosted")
            if store:
                args += ["--store", store]
        self.args = args
        self.expected = []
        self.trace_at = 0
        self.proc = None

    def start(self):
        with open(self.stdout, "w") as out, open(self.stderr, "w") as err:
            self.proc = subprocess.Popen(self.args, stdout=out, stderr=err, env=self.env,
                                         cwd=self.root)
        deadline = time.time() + 60
        while time.time() < deadline:
            assert self.proc.poll() is None, "server ended at start: " + self.read(self.stderr)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.1)
        raise AssertionError("server did not answer within 60 seconds")

    @staticmethod
    def read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self, timeout=60):
        """SIGTERM; returns the exit status after checking it, stderr and the trace."""
        self.expect_trace(r"Thread for hub \S+ (is exiting with status 0|\S+ has terminated\.)")
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("%s did not stop within %d s after SIGTERM" % (self.name, timeout))
        err = self.read(self.stderr)
        assert not SANITIZER.search(err), "sanitizer report:\n" + err[-8000:]
        assert rc == 0, "%s exited with %d:\n%s" % (self.name, rc, err[-4000:])
        self.check_trace()
        return rc

    # Trace lines at the error level are failures unless announced.
    def expect_trace(self, pattern):
        self.expected.append(re.compile(pattern))

    def new_trace_lines(self):
        text = self.read(self.trace)
        lines = text[self.trace_at:].splitlines()
        self.trace_at = len(text)
        return lines

    def check_trace(self):
        unexpected = [line for line in self.new_trace_lines()
                      if line.strip() and not any(p.search(line) for p in self.expected)]
        self.expected = []
        assert not unexpected, "unexpected error trace:\n" + "\n".join(unexpected[:20])

    # Clients.
    def request(self, method, path, body=None, headers=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            if isinstance(body, str):
                body = body.encode("utf-8")
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return Reply(r.status, dict(r.getheaders()), r.read())
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body, **kw):
        return self.request("POST", path, body,
                            {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'}, **kw)

    def soap(self, body, service="websql", raw=False):
        return self.post("/%s/soap" % service, body if raw else envelope(body))

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)


def hub_rows(hubs, hub, statement):
    """Rows of a statement run straight on a hub store, as dicts of text values."""
    r = run([WEBSQL, "hub", "sql", "--dir", hubs, hub, statement])
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()[:-1]
    if not lines:
        return []
    names = lines[0].split("\t")
    return [dict(zip(names, line.split("\t"))) for line in lines[1:]]


@pytest.fixture(scope="session")
def artefacts():
    os.makedirs(ARTEFACTS, exist_ok=True)
    return ARTEFACTS


@pytest.fixture(scope="session")
def stores(tmp_path_factory):
    """Template hub stores, copied for every server: open (demo) and secure (validating)."""
    assert os.access(WEBSQL, os.X_OK), "websql not built: " + WEBSQL
    d = str(tmp_path_factory.mktemp("stores"))
    for args in (["open", "--demo"], ["secure", "--demo", "--validate"]):
        r = run([WEBSQL, "hub", "init", "--dir", d] + args)
        assert r.returncode == 0, r.stderr
    for user, password in USERS.items():
        r = run([WEBSQL, "hub", "user", "add", "--dir", d, "secure", user], stdin=password + "\n")
        assert r.returncode == 0, r.stderr
    return d


@pytest.fixture(scope="session")
def make_server(stores, tmp_path_factory):
    """Factory of servers; each is stopped and checked at the end of the session at the
    latest."""
    started = []

    def make(name="server", **kw):
        root = str(tmp_path_factory.mktemp(name))
        s = Server(root, stores, name=name, **kw)
        started.append(s)
        return s.start()

    yield make
    errors = []
    for s in started:
        if s.proc and s.proc.poll() is None:
            try:
                s.stop()
            except AssertionError as e:
                errors.append(str(e))
    assert not errors, "\n".join(errors)


@pytest.fixture(scope="session")
def shared_server(make_server):
    return make_server("main")


@pytest.fixture
def server(shared_server):
    """The shared stand-alone server; its error trace is checked after every test."""
    shared_server.new_trace_lines()
    shared_server.expected = []
    yield shared_server
    assert shared_server.proc.poll() is None, "the server ended during the test"
    time.sleep(0.05)
    shared_server.check_trace()
