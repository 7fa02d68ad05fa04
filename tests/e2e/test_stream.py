"""Replies that leave as they are made: a large result streams with the server's memory
bounded while a slow client reads it, and a fault found after the reply began ends the
document in place."""

import http.client
import json
import os
import socket
import sqlite3
import time

import pytest
from lxml import etree

from conftest import SOAP_ENV, Server, envelope

ROWS = 100000
ALL_DISKS = "<QX_Get><object>Disk</object></QX_Get>"
# A pass over every row that answers none.
NO_ROWS = "<QX_Get><object>Disk</object><filter>MOUNTPT;EQ;/none</filter></QX_Get>"


def set_disks(server, rows):
    """DEMO.DISKS of the server's open hub gets exactly `rows` rows."""
    db = sqlite3.connect(os.path.join(server.hubs, "open.db"), timeout=30)
    with db:
        db.execute('DELETE FROM "DEMO.DISKS"')
        db.execute(
            'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) '
            'INSERT INTO "DEMO.DISKS" (ORIGINNODE, TIMESTAMP, MOUNTPT, FSTYPE, TOTALMB, FREEMB, '
            'PCTUSED, INODEPCT) SELECT \'alpha:DM\', \'1261222120000000\', \'/mnt/volume\' || i, '
            '\'ext4\', 102400, 1024 + i % 50000, i % 100, (i * 7) % 100 FROM n', (rows,))
    db.close()


def memory(pid):
    """(VmRSS, VmHWM) of a process in bytes."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0]) * 1024
    return values["VmRSS"], values["VmHWM"]


@pytest.fixture(scope="module")
def big_server(stores, tmp_path_factory):
    """A server of its own over 100,000 disk rows. Under ASan the allocator keeps freed
    blocks in a quarantine before reuse; a small one makes resident memory follow what the
    server holds, as a release build's does."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    asan = ((asan + ":" if asan else "") +
            "quarantine_size_mb=1:thread_local_quarantine_size_kb=64")
    s = Server(str(tmp_path_factory.mktemp("stream")), stores, name="stream",
               env={"ASAN_OPTIONS": asan})
    set_disks(s, ROWS)
    yield serving(s.start())
    s.stop()


def serving(server):
    """The server once its hub service answers (its listener opens first)."""
    deadline = time.time() + 60
    while server.soap(NO_ROWS).status == 404:
        assert time.time() < deadline, "the hub service did not start"
        time.sleep(0.2)
    return server


def soap_request(server, body, timeout=120):
    """An open connection with a SOAP call sent; the caller reads the response."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    payload = envelope(body).encode()
    conn.putrequest("POST", "/websql/soap")
    for name, value in (("Content-Type", "text/xml; charset=utf-8"), ("SOAPAction", '""'),
                        ("Content-Length", str(len(payload)))):
        conn.putheader(name, value)
    conn.endheaders()
    conn.send(payload)
    return conn


def test_a_slow_client_reads_a_large_reply_with_memory_bounded(big_server):
    pid = big_server.proc.pid
    # Warm the catalog, the hub's connection and the store's page cache with a full pass
    # over the table that answers few rows.
    warm = big_server.soap(NO_ROWS)
    assert warm.status == 200 and warm.fault() is None, warm.text
    rss_before, hwm_before = memory(pid)

    conn = soap_request(big_server, ALL_DISKS)
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    response = conn.getresponse()
    assert response.status == 200
    assert response.getheader("Transfer-Encoding") == "chunked"
    pieces = []
    peak = rss_before
    reads = 0
    while True:
        piece = response.read1(8192)
        if not piece:
            break
        pieces.append(piece)
        reads += 1
        time.sleep(0.01)
        if reads % 16 == 0:
            peak = max(peak, memory(pid)[0])
    conn.close()
    body = b"".join(pieces)
    peak = max(peak, memory(pid)[0])
    hwm_after = memory(pid)[1]

    root = etree.fromstring(body)
    rows = root.findall(".//{urn:quorvex-soap:attributes}ROW")
    assert len(rows) == ROWS
    assert root.find(".//{urn:quorvex-soap:attributes}FAULT") is None
    assert body.endswith(b"</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>")
    bound = len(body) // 4
    assert peak - rss_before <= bound, (peak - rss_before, len(body))
    assert hwm_after - hwm_before <= bound, (hwm_after - hwm_before, len(body))


def test_a_small_reply_goes_whole_with_its_length(big_server):
    r = big_server.soap("<QX_Get><object>Disk</object><filter>MOUNTPT;EQ;/mnt/volume7</filter>"
                        "</QX_Get>")
    assert r.status == 200
    assert int(r.headers["Content-Length"]) == len(r.body)
    assert "Transfer-Encoding" not in r.headers
    rows = r.rows()
    assert len(rows) == 1 and "/mnt/volume7" in rows[0].values(), r.text


def test_a_client_that_leaves_ends_the_statement(big_server):
    conn = soap_request(big_server, ALL_DISKS)
    response = conn.getresponse()
    assert response.status == 200
    response.read1(4096)
    conn.close()
    big_server.expect_trace(r"Request has been cancelled|Unable to fetch request|"
                            r"Statement interrupted \(1009\)")
    # The worker is free again: the server answers while the rest of the result is dropped.
    r = big_server.soap("<QX_Get><object>Disk</object><filter>MOUNTPT;EQ;/mnt/volume9</filter>"
                        "</QX_Get>")
    rows = r.rows()
    assert len(rows) == 1 and "/mnt/volume9" in rows[0].values(), r.text


LIMIT = 1 << 20
LIMIT_TEXT = "Result ended at ZWB_MAX_RESULT_BYTES (%d bytes)." % LIMIT


@pytest.fixture(scope="module")
def limited_server(stores, tmp_path_factory):
    s = Server(str(tmp_path_factory.mktemp("limited")), stores, name="limited",
               env={"ZWB_MAX_RESULT_BYTES": str(LIMIT)})
    set_disks(s, 20000)
    yield serving(s.start())
    s.stop()


def test_a_fault_after_the_reply_began_ends_the_document(limited_server):
    """The limit is reached after several pieces left: each form says so at its end."""
    s = limited_server
    s.expect_trace(r"Result ended at ZWB_MAX_RESULT_BYTES")

    soap = s.soap(ALL_DISKS)
    assert soap.status == 200
    ns = "{urn:quorvex-soap:attributes}"
    table = soap.xml.find(".//%sTABLE" % ns)
    assert len(table.findall("%sDATA/%sROW" % (ns, ns))) > 100
    fault = table.find("%sFAULT" % ns)
    assert fault is not None, soap.text[-400:]
    assert fault.findtext("%sfaultcode" % ns) == "SOAP-ENV:Server"
    assert fault.findtext("%sfaultstring" % ns) == LIMIT_TEXT
    assert soap.xml.find(".//{%s}Fault" % SOAP_ENV) is None

    get = s.get("/websql/?action=start&table=DEMO.DISKS")
    assert get.status == 200
    table = get.xml.find(".//TABLE")
    assert len(table.findall("DATA/ROW")) > 100
    assert table.findtext("FAULT/faultstring") == LIMIT_TEXT

    reply = json.loads(s.get("/websql/?action=start&table=DEMO.DISKS&format=json").body)
    assert len(reply["rows"]) > 100
    assert reply["fault"] == {"faultcode": "SOAP-ENV:Server", "faultstring": LIMIT_TEXT}

    # CSV has no place for a fault: the body is cut off without its end mark.
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=60)
    conn.request("GET", "/websql/?action=start&table=DEMO.DISKS&format=csv")
    response = conn.getresponse()
    assert response.status == 200
    with pytest.raises(http.client.IncompleteRead) as cut:
        response.read()
    assert len(cut.value.partial) > LIMIT
    conn.close()



def test_a_stop_does_not_wait_out_a_client_that_stopped_reading(stores, tmp_path_factory):
    """A streamed reply whose client reads no more does not hold the stop past its limit,
    nor keep the server's objects alive at exit (the stop checks the sanitizer report)."""
    s = Server(str(tmp_path_factory.mktemp("stall")), stores, name="stall",
               env={"ZWB_STOP_TIMEOUT": "3"})
    set_disks(s, ROWS)
    serving(s.start())
    conn = soap_request(s, ALL_DISKS)
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    response = conn.getresponse()
    assert response.status == 200
    response.read1(4096)
    s.expect_trace(r"Statement interrupted|Statement ended|Request has been cancelled|"
                   r"Unable to fetch request|Waiting|Skipping Active Request")
    try:
        s.stop(timeout=30)
    finally:
        conn.close()


def test_a_client_that_stopped_reading_is_cut_at_the_write_timeout(stores, tmp_path_factory):
    """A streamed reply whose client takes no more bytes ends once the write time-out passes
    without progress, while other clients are answered meanwhile."""
    s = Server(str(tmp_path_factory.mktemp("cut")), stores, name="cut",
               env={"VWP_WRITE_TIMEOUT": "2"})
    set_disks(s, ROWS)
    serving(s.start())
    try:
        conn = soap_request(s, ALL_DISKS)
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        response = conn.getresponse()
        assert response.status == 200
        response.read1(4096)
        assert s.soap(NO_ROWS).status == 200
        s.expect_trace(r"Statement interrupted|Statement ended|Request has been cancelled|"
                       r"Unable to fetch request")
        time.sleep(5)  # past the write time-out; only then does the client read on
        conn.sock.settimeout(30)
        with pytest.raises((http.client.IncompleteRead, ConnectionError)):
            response.read()
        conn.close()
    finally:
        s.stop()
