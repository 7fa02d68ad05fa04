"""A small harness for the wire tests: builds hub stores and a hub list file in a temporary
directory, starts `websql serve` on free ports with every trace level on, and checks at the
end that the server stopped cleanly without a sanitizer report."""
import base64
import http.client
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

SOURCE = os.environ.get("WEBSQL_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BIN = os.path.abspath(os.environ.get("WEBSQL_BIN", os.path.join(SOURCE, "build", "security", "tools", "websql", "websql")))

# Test identities of the validating hub; the trace, logs and files are searched for the
# passwords (and their Basic forms) after each run.
USERS = {"reader": "Rd-s3cret-77", "writer": "Wr-s3cret-88", "admin": "Ad-s3cret-99"}

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                   "ERROR: LeakSanitizer")

HUB_FILE = """<?xml version="1.0" encoding="UTF-8"?>
<ENTERPRISE>
<HUB>
<TRV_Name>ip:quorvex</TRV_Name>
<Service_Name>websql</Service_Name>
<Alias>websql</Alias>
</HUB>

<HUB>
<TRV_Name>ip:secure</TRV_Name>
<Service_Name>secure</Service_Name>
<Alias>secure</Alias>
<Access>
<Query><User>reader</User></Query>
<Update><User>writer</User><User>admin</User></Update>
</Access>
</HUB>

</ENTERPRISE>
"""


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def outside_address():
    """A local address that is not loopback, or None (the client then looks remote)."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))
            address = s.getsockname()[0]
    except OSError:
        return None
    return None if address.startswith("127.") else address


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def soap(method, inner):
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
            f"<SOAP-ENV:Body><{method}>{inner}</{method}></SOAP-ENV:Body></SOAP-ENV:Envelope>")


def hub_tool(*args, password=None):
    subprocess.run([BIN, "hub", *args], input=(password or "").encode(), check=True,
                   stdout=subprocess.DEVNULL, timeout=60)


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower(), "")


class Server:
    def __init__(self, root, extra_env=None, hub_file=HUB_FILE, outside=False, hosted=False,
                 preexec=None):
        self.preexec = preexec
        self.hub_file = hub_file
        self.root = root
        self.www = os.path.join(root, "www")
        self.hubs = os.path.join(root, "hubs")
        self.trace = os.path.join(root, "trace.log")
        self.access = os.path.join(root, "access.log")
        self.extra_env = dict(extra_env or {})
        self.hosted = hosted
        if not os.path.isdir(self.www):
            shutil.copytree(os.path.join(SOURCE, "www"), self.www)
        if hub_file is not None:
            with open(os.path.join(self.www, "zwbxhubs.xml"), "w") as f:
                f.write(hub_file)
        if not os.path.isdir(self.hubs):
            os.makedirs(self.hubs)
            hub_tool("init", "--dir", self.hubs, "quorvex", "--demo")
            hub_tool("init", "--dir", self.hubs, "secure", "--demo", "--validate")
            for user, password in USERS.items():
                hub_tool("user", "add", "--dir", self.hubs, "secure", user, password=password)
        self.port = free_port()
        self.outside = outside_address() if outside else None
        self.outside_port = free_port(self.outside) if self.outside else None
        self.proc = None

    def start(self, wait=True):
        listen = f"127.0.0.1:{self.port}"
        if self.outside:
            listen += f",{self.outside}:{self.outside_port}"
        env = dict(os.environ)
        env.update({"VWP_LISTEN": listen, "ZWB_DIRECTORY": self.www, "ZWB_HUB_STORES": self.hubs,
                    "QX_ATTRLIB": os.path.join(SOURCE, "data", "attrlib"), "ZWB_TRACE": "all",
                    "ZWB_TRACE_FILE": self.trace, "VWP_ACCESS_LOG": self.access,
                    "ZWB_HUBADMIN_USERS": "admin"})
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        env.update(self.extra_env)
        self.stdout = open(os.path.join(self.root, "stdout.log"), "ab")
        self.stderr_path = os.path.join(self.root, "stderr.log")
        self.stderr = open(self.stderr_path, "ab")
        args = [BIN, "serve"] + (["--hosted"] if self.hosted else [])
        self.proc = subprocess.Popen(args, env=env, stdout=self.stdout, stderr=self.stderr,
                                     preexec_fn=self.preexec, cwd=self.root)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=60):
        """Waits until the service of every hub of the hub list answers (each hub's service
        starts on a thread of its own)."""
        paths = ["/websql/zwbhsoap.htm"]
        if "<Service_Name>secure</Service_Name>" in (self.hub_file or ""):
            paths.append("/secure/zwbhsoap.htm")
        end = time.time() + timeout
        while paths and time.time() < end:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited {self.proc.returncode}: {self.stderr_text()}")
            try:
                if self.get(paths[0], timeout=5).status == 200:
                    paths.pop(0)
                    continue
            except OSError:
                pass
            time.sleep(0.05)
        if paths:
            raise AssertionError(f"server did not answer {paths[0]}")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def request(self, method, path, body=None, headers=None, timeout=60, outside=False):
        host, port = (self.outside, self.outside_port) if outside else ("127.0.0.1", self.port)
        c = http.client.HTTPConnection(host, port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            return Reply(r.status, {k.lower(): v for k, v in r.getheaders()},
                         data.decode("utf-8", "replace"))
        finally:
            c.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body, **kw):
        headers = kw.pop("headers", {})
        headers.setdefault("Content-Type", "text/xml; charset=utf-8")
        return self.request("POST", path, body=body.encode() if isinstance(body, str) else body,
                            headers=headers, **kw)

    def stderr_text(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self, check=True):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                if check:
                    raise AssertionError("server did not stop on SIGTERM")
        self.stdout.close()
        self.stderr.close()
        rc, self.proc = self.proc.returncode, None
        text = self.stderr_text()
        if check:
            for mark in SANITIZER_MARKS:
                assert mark not in text, text[-4000:]
            assert rc == 0, f"server exit status {rc}: {text[-4000:]}"

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc is not None:
            self.stdout.close()
            self.stderr.close()
        self.proc = None


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(str(tmp_path_factory.mktemp("security")), outside=True,
               extra_env={"VWP_MAX_BODY": str(1 << 20), "VWP_REQUEST_TIMEOUT": "3"}).start()
    yield s
    s.stop()
