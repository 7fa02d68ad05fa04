"""Concurrency and lifecycle: 50 clients mixing gets, alerts, files and persisted requests, and
a stop with SIGTERM while requests are in flight."""

import http.client
import os
import random
import threading
import time

from lxml import etree

from conftest import Reply, envelope, hub_rows

CLIENTS = 50
SECONDS = float(os.environ.get("E2E_LOAD_SECONDS", "30"))

GET = envelope("<QX_Get><object>Disk</object><attribute>Mount_Point</attribute>"
               "<afilter>System_Name;EQ;gamma:DM</afilter></QX_Get>")
PERSIST = envelope('<QX_Get persist="yes"><object>CPU</object><attribute>CPU_ID</attribute>'
                   "<afilter>System_Name;EQ;beta:DM</afilter></QX_Get>")
RESUME = ('<QX_Get handle="%s"><object>CPU</object><attribute>CPU_ID</attribute>'
          "<afilter>System_Name;EQ;beta:DM</afilter></QX_Get>")

STOP_FAULTS = ("Request has been cancelled", "Statement ended: the server is stopping.")


def rows_of(reply):
    out = []
    for row in reply.xml.iter("{urn:quorvex-soap:attributes}ROW"):
        out.append({etree.QName(c).localname: c.text for c in row})
    return out


class Stopped(Exception):
    pass


class Client(threading.Thread):
    """Sends a random mix of requests on one kept connection; records every fault found."""

    def __init__(self, server, number, until, alert_prefix, stopping=None):
        super().__init__(daemon=True)
        self.server = server
        self.number = number
        self.until = until
        self.alert_prefix = alert_prefix
        self.stopping = stopping
        self.errors = []
        self.alerts = 0
        self.done = 0
        self.closed = 0
        with open(os.path.join(server.www, "zwbstyle.css"), "rb") as f:
            self.css = f.read()

    def exchange(self, conn, method, path, body=None):
        headers = {"Content-Type": "text/xml; charset=utf-8"} if body else {}
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        return Reply(r.status, dict(r.getheaders()), r.read())

    def exchange_checked(self, conn, method, path, body=None):
        r = self.exchange(conn, method, path, body)
        # While the server stops, a hub whose service is already gone answers 404 (or 503)
        # with a complete page; that ends the client like a closed connection, as does the
        # fault of a request the stop ended.
        if self.stopping is not None and self.stopping.is_set():
            if r.status in (404, 503):
                raise Stopped()
            # A request the stop cancels, or whose statement it ends, answers a fault.
            fault = r.fault() if r.body.startswith(b"<?xml") else None
            if fault is not None and fault[1] in STOP_FAULTS:
                raise Stopped()
        return r

    def one(self, conn, rnd):
        kind = rnd.choice(("get", "get", "alert", "file", "persist"))
        if kind == "get":
            r = self.exchange_checked(conn, "POST", "/websql/soap", GET)
            assert [x["Mount_Point"] for x in rows_of(r)] == ["/", "/var", "/home"], r.text
        elif kind == "alert":
            name = "%s_%d_%d" % (self.alert_prefix, self.number, self.alerts)
            r = self.exchange_checked(conn, "POST", "/websql/soap", envelope(
                "<QX_Alert><name>%s</name><source>load:DM</source></QX_Alert>" % name))
            assert rows_of(r) == [{"RC": "0"}], r.text
            self.alerts += 1
        elif kind == "file":
            r = self.exchange_checked(conn, "GET", "/websql/zwbstyle.css")
            assert r.status == 200 and r.body == self.css
        else:
            r = self.exchange_checked(conn, "POST", "/websql/soap", PERSIST)
            handle = r.xml.find(".//{urn:quorvex-soap:attributes}TABLE").get("handle")
            assert handle, r.text
            assert [x["CPU_ID"] for x in rows_of(r)] == ["Aggregate", "0", "1"], r.text
            r = self.exchange_checked(conn, "POST", "/websql/soap", envelope(RESUME % handle))
            table = r.xml.find(".//{urn:quorvex-soap:attributes}TABLE")
            assert table is not None, r.text
            # A stop ends the registry first: the handle is then unknown and the request runs
            # afresh, without a handle.
            if not (self.stopping is not None and self.stopping.is_set()):
                assert table.get("handle") == handle, r.text
            assert [x["CPU_ID"] for x in rows_of(r)] == ["Aggregate", "0", "1"], r.text
        assert r.fault() is None if r.body.startswith(b"<?xml") else True, r.text
        self.done += 1

    def run(self):
        rnd = random.Random(self.number)
        conn = None
        while time.time() < self.until:
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
                self.one(conn, rnd)
            except (ConnectionError, http.client.RemoteDisconnected,
                    http.client.BadStatusLine) as e:
                # A closed connection is an acceptable end only once the server stops; a
                # refused one then means it is gone.
                conn = None
                if self.stopping is None or not self.stopping.is_set():
                    self.errors.append("connection: %r" % e)
                    return
                self.closed += 1
                if isinstance(e, ConnectionRefusedError):
                    return
            except Stopped:
                self.closed += 1
                return
            except Exception as e:  # noqa: BLE001 - every other failure is a finding
                self.errors.append("%s: %r" % (type(e).__name__, e))
                return
        if conn:
            conn.close()


def test_fifty_clients_mixed_load(make_server):
    # Clients here never let their handles go: the requests expire after 2 s, so the
    # server's bound on persisted requests is never the limit of the run. All clients share
    # one address, which the per-client bound would otherwise count as one client.
    server = make_server("load", env={"ZWB_REQUEST_EXPIRY": "2", "ZWB_SCOUT_PERIOD": "1",
                                      "ZWB_MAX_PERSISTED_PER_USER": "4096"})
    until = time.time() + SECONDS
    clients = [Client(server, i, until, "E2E_Load") for i in range(CLIENTS)]
    for c in clients:
        c.start()
    for c in clients:
        c.join(timeout=SECONDS + 120)
        assert not c.is_alive(), "client %d hangs" % c.number
    errors = [e for c in clients for e in c.errors]
    assert not errors, errors[:5]
    assert sum(c.done for c in clients) > CLIENTS
    alerts = sum(c.alerts for c in clients)
    stored = hub_rows(server.hubs, "open", "SELECT COUNT(*) AS N FROM Q9SRV.TSITSTSH "
                      "WHERE SITNAME LIKE 'E2E_Load_%'")
    assert int(stored[0]["N"]) == alerts


def test_stop_under_load(make_server):
    # As in the mixed load, handles expire quickly so that the bound on persisted requests is
    # never what the clients meet before the stop.
    s = make_server("stop", env={"VWP_THREADS": "16", "ZWB_REQUEST_EXPIRY": "2",
                                 "ZWB_SCOUT_PERIOD": "1", "ZWB_MAX_PERSISTED_PER_USER": "4096"})
    stopping = threading.Event()
    until = time.time() + 120
    clients = [Client(s, i, until, "E2E_Stop", stopping) for i in range(CLIENTS)]
    for c in clients:
        c.start()
    time.sleep(min(5.0, SECONDS / 2))
    stopping.set()
    started = time.time()
    # The stop cancels the requests it finds running; each is traced as cancelled.
    s.expect_trace(r"Request has been cancelled")
    s.stop(timeout=90)
    for c in clients:
        c.join(timeout=60)
        assert not c.is_alive(), "client %d hangs after the stop" % c.number
    errors = [e for c in clients for e in c.errors]
    assert not errors, errors[:5]
    assert sum(c.closed for c in clients) >= CLIENTS
    assert sum(c.done for c in clients) > CLIENTS
    assert time.time() - started < 90
