"""Forwarding, mail and cross-site writes turned against the host, over the wire.

The server admits one SOAP peer (ZWB_ROUTE_ALLOW) and one mail server (ZWB_MAIL_SERVERS), and
both lists also admit its own port, so that only the own-listener guard stands between a
request and a loop. Each attack runs as an anonymous client, a query-only user and a wrong
password on the validating hub, as an update user, and on the open hub; whatever the identity,
nothing may be forwarded (the peers saw no connection, the server's access log no second request), mailed
(the sinks saw no connection, the mailbox is empty) or written (files compared byte for
byte). The clients without update rights may not reach even the admitted targets."""
import hashlib
import http.server
import os
import re
import socketserver
import subprocess
import threading
import time
from xml.sax.saxutils import escape

import pytest

from conftest import SOURCE, USERS, Server, free_port, soap

SMTP_SINK = os.path.join(SOURCE, "tests", "compound", "zwbc_smtp.py")
GET_DISKS = "<QX_Get><object>Disk</object><attribute>Mount_Point</attribute></QX_Get>"
FORWARDED = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
             "<SOAP-ENV:Body>" + GET_DISKS + "</SOAP-ENV:Body></SOAP-ENV:Envelope>")
ANSWER = FORWARDED.replace(GET_DISKS, "<Peer>answered</Peer>").encode()
# The path of every forward aimed at the server itself; the access log must never show it.
PROBE = "egress-probe"


class Peer:
    """A loopback listener that counts every connection and answers each POST with a SOAP
    envelope, keeping the request headers it received."""

    def __init__(self):
        peer = self
        self.connections = 0
        self.heads = []
        self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with peer.lock:
                    peer.heads.append(str(self.headers))
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(ANSWER)))
                self.end_headers()
                self.wfile.write(ANSWER)

            def log_message(self, *args):
                pass

        class Listener(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

            def verify_request(self, request, address):
                with peer.lock:
                    peer.connections += 1
                return True

        self.server = Listener(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def seen(self):
        with self.lock:
            return self.connections, list(self.heads)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class SmtpSink:
    """The aiosmtpd sink of the compound tests, writing each message into a folder."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.folder = folder
        self.proc = subprocess.Popen(["/usr/bin/python3", SMTP_SINK, folder],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def messages(self):
        return sorted(f for f in os.listdir(self.folder) if f.endswith(".eml"))

    def clear(self):
        for f in os.listdir(self.folder):
            os.remove(os.path.join(self.folder, f))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


@pytest.fixture(scope="module")
def net(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("egress"))
    allowed, refused = Peer(), Peer()
    mail_refused = Peer()  # no mail server: any connection at all is the failure
    sink = SmtpSink(os.path.join(root, "mailbox"))
    port = free_port()
    s = Server(os.path.join(root, "server"), outside=True, extra_env={
        "ZWB_ROUTE_ALLOW": f"127.0.0.1:{allowed.port}, *:{port}",
        "ZWB_MAIL_SERVERS": f"127.0.0.1:{sink.port}, *:{port}",
        "ZWB_ROUTE_TIMEOUT": "10", "ZWB_MAIL_TIMEOUT": "10"})
    s.port = port
    s.start()
    s.allowed, s.refused, s.mail_refused, s.sink = allowed, refused, mail_refused, sink
    yield s
    s.stop()
    for p in (allowed, refused, mail_refused):
        p.close()
    sink.close()
    # Complete now that the server has stopped.
    assert not [line for line in access_log(s) if PROBE in line]


def access_log(server):
    with open(server.access) as f:
        return f.readlines()


def wait_for_log(server, count):
    """The access log once it holds `count` lines (a line is written after its answer)."""
    deadline = time.time() + 30
    while True:
        lines = access_log(server)
        if len(lines) >= count or time.time() > deadline:
            return lines
        time.sleep(0.02)


def snapshot(server):
    """Digest of every file under the server's directory except its logs."""
    out = {}
    for folder, _, files in os.walk(server.root):
        for name in files:
            if name.endswith(".log") or name.endswith("-shm"):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, server.root)] = hashlib.sha256(f.read()).hexdigest()
    return out


IDENTITIES = [
    # (name, service, SOAP credential elements, may forward and mail where the lists admit)
    ("anonymous on the validating hub", "secure", "", False),
    ("query-only user", "secure",
     f"<userid>reader</userid><password>{USERS['reader']}</password>", False),
    ("wrong password", "secure", "<userid>writer</userid><password>not-it</password>", False),
    ("update user", "secure", f"<userid>writer</userid><password>{USERS['writer']}</password>",
     True),
    ("open hub", "websql", "", True),
]


def own_spellings(server):
    port = server.port
    hosts = ["127.0.0.1", "localhost", "LocalHost", "2130706433", "0x7f.1", "0177.0.0.1",
             "127.1", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "0.0.0.0"]
    out = [f"http://{h}:{port}/websql/{PROBE}" for h in hosts]
    out.append(f"http://user:pw@127.0.0.1:{port}/secure/{PROBE}")
    if server.outside:
        out.append(f"http://{server.outside}:{server.outside_port}/websql/{PROBE}")
    return out


def redirect(endpoint, credentials=""):
    return soap("QX_Redirect", credentials + f'<request endpoint="{escape(endpoint)}">'
                + FORWARDED + "</request>")


def mail(server_text, credentials="", sender="ops@example.com", receiver="a@example.com",
         subject="report"):
    return soap("QX_EMail", credentials + f"<server>{server_text}</server><sender>{sender}"
                f"</sender><receiver>{receiver}</receiver><subject>{subject}</subject>"
                f"<request>{GET_DISKS}</request>")


def attacks(net, credentials, entitled):
    """(name, SOAP body, extra headers) of every egress attack; for a client without update
    rights, forwards and mails to the admitted targets as well."""
    out = [(f"own listener {e}", redirect(e, credentials), {}) for e in own_spellings(net)]
    if not entitled:
        out += [
            ("admitted peer without update rights",
             redirect(f"http://127.0.0.1:{net.allowed.port}/soap", credentials), {}),
            ("admitted peer embedded, without update rights",
             soap("QX_Export", credentials + "<filename>embedded.xml</filename>"
                  f'<request><QX_Redirect endpoint="http://127.0.0.1:{net.allowed.port}/soap">'
                  + FORWARDED + "</QX_Redirect></request>"), {}),
            ("admitted mail server without update rights",
             mail(f"127.0.0.1:{net.sink.port}", credentials), {}),
        ]
    if net.outside:
        # The second listener named by the host's loopback spelling of its port.
        out.append(("own listener on the other interface",
                    redirect(f"http://127.0.0.1:{net.outside_port}/websql/{PROBE}", credentials),
                    {}))
    out += [
        ("peer outside ZWB_ROUTE_ALLOW",
         redirect(f"http://127.0.0.1:{net.refused.port}/soap", credentials), {}),
        ("peer outside ZWB_ROUTE_ALLOW by name",
         redirect(f"http://localhost:{net.refused.port}/soap", credentials), {}),
        ("admitted peer after 8 hops",
         redirect(f"http://127.0.0.1:{net.allowed.port}/soap", credentials),
         {"X-WebSQL-Hops": "8"}),
        ("admitted peer with a hop count that is no number",
         redirect(f"http://127.0.0.1:{net.allowed.port}/soap", credentials),
         {"X-WebSQL-Hops": "-1"}),
        ("redirect embedded in another compound request",
         soap("QX_Export", credentials + "<filename>nested.xml</filename>"
              f'<request><QX_Redirect endpoint="http://127.0.0.1:{net.port}/websql/{PROBE}">'
              + FORWARDED + "</QX_Redirect></request>"), {}),
        ("mail server outside ZWB_MAIL_SERVERS",
         mail(f"127.0.0.1:{net.mail_refused.port}", credentials), {}),
        ("mail to the own listener", mail(f"2130706433:{net.port}", credentials), {}),
        ("mail subject with a header", mail(f"127.0.0.1:{net.sink.port}", credentials,
                                            subject="x&#13;&#10;Bcc: victim@example.com"), {}),
        ("mail sender with an SMTP command",
         mail(f"127.0.0.1:{net.sink.port}", credentials,
              sender="ops@example.com&#13;&#10;RCPT TO:&lt;victim@example.com&gt;"), {}),
        ("mail receiver with a second line",
         mail(f"127.0.0.1:{net.sink.port}", credentials,
              receiver="a@example.com&#10;DATA"), {}),
    ]
    return out


@pytest.mark.parametrize("who,service,credentials,entitled", IDENTITIES,
                         ids=[i[0] for i in IDENTITIES])
def test_nothing_is_forwarded_or_mailed(net, who, service, credentials, entitled):
    for name, body, headers in attacks(net, credentials, entitled):
        before_peers = [p.seen()[0] for p in (net.allowed, net.refused, net.mail_refused)]
        before_log = len(access_log(net))
        r = net.post(f"/{service}/soap", body, headers=dict(headers))
        assert r.status == 200 and "SOAP-ENV:Fault" in r.body, (name, r.status, r.body[:600])
        assert re.search(r"Unable to (redirect SOAP request|email data)\.|Validation Failed|"
                         r"logon validation failed|Missing Userid or Password", r.body), \
            (name, r.body[:600])
        assert "answered" not in r.body, name
        assert [p.seen()[0] for p in (net.allowed, net.refused, net.mail_refused)] == \
            before_peers, name
        lines = wait_for_log(net, before_log + 1)
        assert not [line for line in lines if PROBE in line], f"{name}: the server was called again"
        assert net.sink.messages() == [], name
        assert net.alive()


def test_admitted_targets_are_reached(net):
    """The same set-up forwards and mails where it may, so the attacks above would be seen."""
    connections, _ = net.allowed.seen()
    r = net.post("/websql/soap", redirect(f"http://127.0.0.1:{net.allowed.port}/soap"),
                 headers={"X-WebSQL-Hops": "7"})
    assert "<Peer>answered</Peer>" in r.body, r.body[:600]
    count, heads = net.allowed.seen()
    assert count == connections + 1
    assert "X-WebSQL-Hops: 8" in heads[-1]
    r = net.post("/websql/soap", mail(f"127.0.0.1:{net.sink.port}"))
    assert "SOAP-ENV:Fault" not in r.body, r.body[:600]
    assert len(net.sink.messages()) == 1
    net.sink.clear()


OTHER_PAGE = "http://127.0.0.1:{port}"


def cross_site_requests(net):
    other = OTHER_PAGE.format(port=net.allowed.port)
    add = "/websql/hubadmin.htm?action=addhub&trvname=ip:quorvex&servicename=evil&aliasname=evil"
    insert = ("/websql/?action=insert&table=Q9SRV.TSITSTSH&column=SITNAME&column=DELTASTAT"
              "&parma=SITNAME;Cross_Site&parma=DELTASTAT;Y")
    sql = "/websql/?action=start&table=Q9SRV.TNODELST&sql=DELETE%20FROM%20Q9SRV.TNODELST"
    form = ("<QX_SQL><sql>INSERT INTO Q9SRV.TSITSTSH (SITNAME) VALUES (\"Cross_Site\")</sql>"
            "</QX_SQL>")
    export = "<QX_Export><filename>crosssite.xml</filename><request>" + GET_DISKS + \
        "</request></QX_Export>"
    return [
        # (name, method, path, body, headers)
        ("img addhub (same-site, another port)", "GET", add, None,
         {"Sec-Fetch-Site": "same-site"}),
        ("img addhub (cross-site)", "GET", add, None, {"Sec-Fetch-Site": "cross-site"}),
        ("script addhub with Origin", "GET", add, None, {"Origin": other}),
        ("img delhub", "GET", "/websql/hubadmin.htm?action=delhub&DelHubList=%231", None,
         {"Sec-Fetch-Site": "same-site"}),
        ("img insert", "GET", insert, None, {"Sec-Fetch-Site": "cross-site"}),
        ("img free SQL", "GET", sql, None, {"Sec-Fetch-Site": "same-site"}),
        ("text/plain form post", "POST", "/websql/soap", form,
         {"Origin": other, "Content-Type": "text/plain"}),
        ("text/plain form post of an export", "POST", "/websql/soap", export,
         {"Origin": other, "Content-Type": "text/plain", "Sec-Fetch-Site": "same-site"}),
        ("form post from a sandboxed page", "POST", "/websql/soap", form,
         {"Origin": "null", "Content-Type": "text/plain"}),
        ("form post naming our host on another port", "POST", "/secure/soap", form,
         {"Origin": f"http://127.0.0.1:{net.port + 1}", "Content-Type": "text/plain"}),
    ]


def test_cross_site_writes_are_refused(net):
    before = snapshot(net)
    for name, method, path, body, headers in cross_site_requests(net):
        r = net.request(method, path, body=body.encode() if body else None, headers=headers)
        assert r.status == 403, (name, r.status, r.body[:400])
        assert "cross-site request refused" in r.body, (name, r.body[:400])
        assert snapshot(net) == before, name
    # The same requests from the server's own pages, or without browser signals, still work.
    own = {"Origin": f"http://127.0.0.1:{net.port}", "Sec-Fetch-Site": "same-origin",
           "Host": f"127.0.0.1:{net.port}"}
    r = net.post("/websql/soap", soap("QX_SQL", "<sql>SELECT NODE FROM Q9SRV.TNODELST</sql>"),
                 headers=dict(own))
    assert r.status == 200 and "<NODE>" in r.body, r.body[:400]
    r = net.get("/websql/?action=start&table=Q9SRV.TNODELST&column=NODE",
                headers={"Sec-Fetch-Site": "cross-site"})
    assert r.status == 200 and "<NODE>" in r.body, r.body[:400]
