"""Hostile input over the wire: each raw request gets a clear answer, and the server neither
crashes, hangs, nor grows without bound."""
import os
import shutil
import socket
import threading
import time

import pytest

from conftest import SOURCE, Server, soap

NODES_GET = b"GET /websql/x.htm?action=start&table=Q9SRV.TNODELST HTTP/1.1\r\nHost: t\r\n\r\n"
MAX_BODY = 8 << 20


def complete(answer):
    """True when `answer` holds a whole HTTP response."""
    head, sep, body = answer.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value.strip())
        if name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
            return body.endswith(b"0\r\n\r\n")
    return False


def exchange(server, data, timeout=60):
    """Sends raw bytes and reads the answer until it is complete or the server closes the
    connection. Returns (status, answer bytes)."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = b""
        try:
            while not complete(answer):
                part = s.recv(1 << 16)
                if not part:
                    break
                answer += part
        except (ConnectionResetError, socket.timeout):
            pass
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.") else 0
    return status, answer


def post(path, body, extra=b""):
    if isinstance(body, str):
        body = body.encode()
    return (f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Type: text/xml\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n").encode() + extra + b"\r\n" + body


def get(query, extra=b""):
    return b"GET /websql/x.htm?" + query + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + b"\r\n"


def chunked(body, size):
    pieces = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size])
                      for i in range(0, len(body), size))
    return (b"POST /websql/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
            b"Connection: close\r\n\r\n" + pieces + b"0\r\n\r\n")


def nested(depth):
    return soap("QX_SQL", "<a>" * depth + "</a>" * depth + "<sql>SELECT NODE FROM Q9SRV.TNODELST</sql>")


BOMB = ('<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
        + "".join(f'<!ENTITY lol{i} "{("&lol%s;" % (i - 1 if i > 1 else "")) * 10}">' for i in range(1, 10))
        + ']><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
        '<QX_SQL><sql>&lol9;</sql></QX_SQL></SOAP-ENV:Body></SOAP-ENV:Envelope>')
FILTERS = soap("QX_Get", "<object>NoSuchObject</object>" + "<filter>NODE;EQ;x</filter>" * 100000)
BAD = b"\xff\xfe\xc3\x28\xed\xa0\x80"
BAD_SOAP = soap("QX_SQL", "<userid>\udcff</userid><sql>SELECT NODE FROM \udcfe</sql>").encode("utf-8", "surrogateescape")

CASES = [
    # (name, request bytes, expected statuses, text expected in the answer)
    ("headers over 16 KiB", b"GET /websql/zwbhsoap.htm HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", {431}, b""),
    ("body over the limit", post("/websql/", b"<" * (MAX_BODY + 4096))[:65536], {413}, b""),
    ("NUL in the query string", get(b"action=start&table=Q9SRV.TNODELST%00&column=NODE%00x"), {200}, b"</REQUEST>"),
    ("raw NUL in the request line", b"GET /websql/x.htm?action=start\x00&table=x HTTP/1.1\r\nHost: t\r\n\r\n", {400}, b""),
    ("% at the end of a value", get(b"action=start&table=Q9SRV.TNODELST&column=%"), {200}, b""),
    ("%4 at the end of a value", get(b"action=start&table=Q9SRV.TNODELST%4"), {200}, b"Request Failed"),
    ("1,000 query items", get(b"action=start&table=Q9SRV.TNODELST&" + b"&".join(b"k%d=v" % i for i in range(1000))), {200}, b"HUB_QUORVEX"),
    ("SOAP body with 100,000 filters", post("/websql/", FILTERS), {200}, b"SOAP-ENV:Fault"),
    ("1,000,000 nested elements", post("/websql/", nested(1000000)), {200}, b"</SOAP-ENV:Envelope>"),
    ("entity bomb", post("/websql/", BOMB), {200}, b"SOAP-ENV:Fault"),
    ("invalid UTF-8 in the query", get(b"action=start&table=" + BAD + b"&" + BAD + b"=" + BAD), {200}, b"Request Failed"),
    ("invalid UTF-8 in the path", b"GET /websql/" + BAD + b".htm HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", {200, 400, 404}, b"not found"),
    ("markup in the path", b"GET /websql/%3Cscript%3Ex%3C/script%3E.htm HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", {200, 404}, b"&lt;script&gt;"),
    ("invalid UTF-8 in a header", get(b"action=start&table=Q9SRV.TNODELST", b"X-Bad: " + BAD + b"\r\nAuthorization: Basic " + BAD + b"\r\n"), {200}, b"HUB_QUORVEX"),
    ("invalid UTF-8 in SOAP fields", post("/websql/", BAD_SOAP), {200}, b"SOAP-ENV:Fault"),
    ("SOAP body that is not XML", post("/websql/", b"<<<" + BAD), {200}, b"SOAP-ENV:Fault"),
    ("chunked SOAP body", chunked(soap("QX_SQL", "<sql>SELECT NODE FROM Q9SRV.TNODELST</sql>").encode(), 7), {200}, b"HUB_QUORVEX"),
    ("chunk size that overflows", b"POST /websql/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nx\r\n", {400, 413}, b""),
]


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    s = Server(str(tmp_path_factory.mktemp("hostile")),
               extra_env={"VWP_MAX_BODY": str(MAX_BODY), "VWP_REQUEST_TIMEOUT": "3",
                          "ZWB_TRACE": "error"}).start()
    yield s
    s.stop()


@pytest.mark.parametrize("name,data,statuses,text", CASES, ids=[c[0] for c in CASES])
def test_hostile_request(hostile, name, data, statuses, text):
    started = time.time()
    status, answer = exchange(hostile, data)
    assert status in statuses, answer[:2000]
    assert text in answer, answer[:2000]
    assert time.time() - started < 60
    assert hostile.alive()
    assert hostile.get("/websql/zwbhsoap.htm").status == 200
    assert hostile.rss_kib() < 1500 * 1024


def test_slow_client_is_cut_off_and_others_are_served(hostile):
    """One byte per second: the request timeout ends it while other clients are served."""
    request = NODES_GET
    with socket.create_connection(("127.0.0.1", hostile.port), timeout=20) as s:
        started = time.time()
        closed = False
        for i in range(len(request)):
            try:
                s.sendall(request[i:i + 1])
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            other = hostile.get("/websql/zwbhsoap.htm", timeout=5)
            assert other.status == 200
            s.settimeout(1.0)
            try:
                s.recv(4096)  # an answer or the close: either way the server ended it
                closed = True
                break
            except socket.timeout:
                pass
            if time.time() - started > 15:
                break
        assert closed, "slow client was not cut off"
        assert time.time() - started < 12


def test_many_slow_clients_do_not_block_service(hostile):
    socks = []
    try:
        for _ in range(50):
            c = socket.create_connection(("127.0.0.1", hostile.port), timeout=5)
            c.sendall(b"GET /websql/zwbhsoap.htm HTTP/1.1\r\n")
            socks.append(c)
        started = time.time()
        assert hostile.get("/websql/zwbhsoap.htm", timeout=10).status == 200
        assert time.time() - started < 5
    finally:
        for c in socks:
            c.close()


BROKEN_HUBS = """<ENTERPRISE>
<HUB>
<TRV_Name>ip:quorvex</TRV_Name>
<Service_Name>websql</Service_Name>
<Alias>websql</Alias>
</HUB>

<HUB>
<TRV_Name>ip:broken</TRV_Name>
<Service_Name>broken</Service_Name>
<Alias>broken</Alias>
</HUB>

</ENTERPRISE>
"""


def test_big_attribute_file_and_store_that_is_not_a_database(tmp_path):
    """A 100 MB attribute file and a hub store that is not a database: the server starts,
    serves the good hub, and answers the broken hub with a fault."""
    attrlib = tmp_path / "attrlib"
    shutil.copytree(os.path.join(SOURCE, "data", "attrlib"), attrlib)
    with open(attrlib / "big.atr", "w") as f:
        f.write("appl BIG\ntabl HUGE\n")
        for i in range(2000):
            f.write(f"entr ATTR\nname HUGE.A{i}\ncolu C{i}\ntype 2\nslng 32\n")
        junk = ("vale " + "x" * 200 + "\n") * 5000
        while f.tell() < 100 * 1024 * 1024:
            f.write(junk)
        f.write("y" * (2 << 20))  # a last line far longer than any line buffer
    s = Server(str(tmp_path / "root"), hub_file=BROKEN_HUBS,
               extra_env={"QX_ATTRLIB": str(attrlib), "ZWB_TRACE": "error"})
    with open(os.path.join(s.hubs, "broken.db"), "wb") as f:
        f.write(b"this is not a hub store\n" * 100)
    s.start(wait=False)
    try:
        s.wait_ready(timeout=180)
        body = soap("QX_SQL", "<sql>SELECT NODE FROM Q9SRV.TNODELST</sql>")
        good = s.post("/websql/", body)
        assert "HUB_QUORVEX" in good.body
        for _ in range(3):
            bad = s.post("/broken/", body)
            assert bad.status == 200 and "SOAP-ENV:Fault" in bad.body, bad.body
        assert s.rss_kib() < 1500 * 1024
    finally:
        s.stop()


def test_hub_list_file_that_is_not_xml(tmp_path):
    """A hub list that is not XML yields no hubs from the file: the default hub serves."""
    s = Server(str(tmp_path), hub_file="this is <not xml & never was\n\x01\x02",
               extra_env={"ZWB_TRACE": "error"}).start()
    try:
        reply = s.post("/websql/", soap("QX_SQL", "<sql>SELECT NODE FROM Q9SRV.TNODELST</sql>"))
        assert "HUB_QUORVEX" in reply.body
    finally:
        s.stop()
