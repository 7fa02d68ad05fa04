"""Abuse that costs the server more than the client: bad requests get short clear answers,
hostile XML stays within its bounds and its memory, the trace stays within its budget, wrong
passwords are throttled, and one client address cannot crowd out another."""
import os
import resource
import socket
import threading

import pytest

from conftest import USERS, Server, basic, soap

SECURE_NODES = "/secure/x.htm?action=start&table=Q9SRV.TNODELST"


def raw(server, data, timeout=60, source=None):
    """Sends raw bytes (from the `source` address when given) and reads until the server
    closes. Returns (status, answer bytes)."""
    s = socket.socket()
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    with s:
        s.connect(("127.0.0.1", server.port))
        s.sendall(data)
        answer = b""
        try:
            while True:
                part = s.recv(1 << 16)
                if not part:
                    break
                answer += part
        except (ConnectionResetError, socket.timeout):
            pass
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.") else 0
    return status, answer


def head_and_body(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.decode("latin-1").lower(), body


@pytest.fixture(scope="module")
def robust(tmp_path_factory):
    # A small sanitizer quarantine, so that resident memory shows what the server keeps.
    s = Server(str(tmp_path_factory.mktemp("robust")),
               extra_env={"VWP_MAX_CONNECTIONS_PER_CLIENT": "64",
                          "ASAN_OPTIONS": "detect_leaks=1:quarantine_size_mb=4"}).start()
    yield s
    s.stop()


@pytest.mark.parametrize("name,data,status,header", [
    ("unknown method", b"BREW /websql/zwbhsoap.htm HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
     405, "allow: get, head, post"),
    ("PUT", b"PUT /websql/x HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx",
     405, "allow: get, head, post"),
    ("DELETE with an action", b"DELETE /websql/?action=delete&table=Q9SRV.TNODELST HTTP/1.1\r\n"
     b"Host: t\r\nConnection: close\r\n\r\n", 405, "allow: get, head, post"),
    ("HTTP/1.1 without Host", b"GET /websql/zwbhsoap.htm HTTP/1.1\r\nConnection: close\r\n\r\n",
     400, "content-type: text/plain"),
])
def test_bad_requests_get_short_text_answers(robust, name, data, status, header):
    got, answer = raw(robust, data)
    assert got == status, answer[:500]
    head, body = head_and_body(answer)
    assert header in head
    assert "content-type: text/plain" in head
    assert 0 < len(body) < 200


@pytest.mark.parametrize("user,password", [("reader", "not-his"), ("nobody", "x")])
def test_wrong_basic_credentials_are_challenged_again(robust, user, password):
    reply = robust.get(SECURE_NODES, headers={"Authorization": basic(user, password)})
    assert reply.status == 401
    assert reply.header("WWW-Authenticate").startswith("Basic ")
    assert "<ROW>" not in reply.body


def nested_soap(depth):
    return soap("QX_SQL", "<a>" * depth + "</a>" * depth + "<sql>SELECT NODE FROM Q9SRV.TNODELST</sql>")


@pytest.mark.parametrize("name,body,error", [
    ("100,000 levels", nested_soap(100000), "document too deep"),
    ("unclosed elements", "<a>" * 100000, "document too deep"),
    ("1,100,000 elements", soap("QX_SQL", "<b/>" * 1100000), "too many elements"),
    ("2,000 attributes", soap("QX_SQL", "<b " + " ".join(f"a{i}='1'" for i in range(2000)) + "/>"),
     "too many attributes on one element"),
])
def test_xml_past_its_bounds_is_refused(robust, name, body, error):
    reply = robust.post("/websql/", body)
    assert reply.status == 200
    assert "SOAP-ENV:Fault" in reply.body and error in reply.body, reply.body[:2000]
    allowed = robust.post("/websql/", nested_soap(200))
    assert "HUB_QUORVEX" in allowed.body, allowed.body[:2000]


def test_a_hostile_16_mib_body_costs_little_resident_memory(robust):
    before = robust.rss_kib()
    body = ("<a>" * ((16 << 20) // 3 - 16)).encode()
    for _ in range(4):
        reply = robust.post("/websql/", body)
        assert "document too deep" in reply.body
    # The body itself is held a few times on its way (read, parser buffer); the tree is not.
    assert robust.rss_kib() - before < 100 * 1024


def test_one_request_writes_a_bounded_trace(robust):
    """All levels on: each of the 200,000 pieces of a value is traced with the whole value so
    far, which unbounded would be gigabytes of trace from a 400 kB body."""
    size_before = os.path.getsize(robust.trace)
    text = "x\n" * 200000
    reply = robust.post("/websql/", soap("QX_SQL", f"<sql>SELECT '{text}' FROM Q9SRV.TNODELST</sql>"))
    assert reply.status == 200
    grown = os.path.getsize(robust.trace) - size_before
    assert grown < 3 << 20
    with open(robust.trace, errors="replace") as f:
        f.seek(size_before)
        added = f.read()
    assert "Trace of this request reached 1048576 bytes; its further lines are dropped" in added
    assert max(len(line) for line in added.splitlines()) < 4096 + 200


def test_repeated_wrong_passwords_are_throttled_and_traced_once(tmp_path):
    """After five refusals the user is locked for a back-off: a few attempts wait it out, the
    rest are refused at once, and the trace has one line for all of them."""
    s = Server(str(tmp_path), extra_env={"ZWB_TRACE": "error"}).start()
    try:
        wrong = {"Authorization": basic("writer", "guess")}
        for _ in range(5):
            assert s.get(SECURE_NODES, headers=wrong).status == 401
        statuses = []
        lock = threading.Lock()

        def attempt():
            status = s.get(SECURE_NODES, headers=wrong).status
            with lock:
                statuses.append(status)

        threads = [threading.Thread(target=attempt) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert statuses == [401] * 16
        # The right password gets through once its wait is over.
        right = {"Authorization": basic("writer", USERS["writer"])}
        assert s.get(SECURE_NODES, headers=right).status == 200
        with open(s.trace, errors="replace") as f:
            lines = [l for l in f if "Logon refused for" in l]
        assert len(lines) == 1, lines
        assert "guess" not in "".join(lines)
    finally:
        s.stop()


def test_one_address_cannot_crowd_out_another(robust):
    """Idle and slow connections from 127.0.0.1 past its share are refused with 503, and
    127.0.0.2 is answered all the while."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 4096), hard), hard))
    held = []
    try:
        for i in range(300):
            c = socket.create_connection(("127.0.0.1", robust.port), timeout=10)
            if i % 2:
                c.sendall(b"GET /websql/zwbhsoap.htm HTTP/1.1\r\n")  # and never more
            held.append(c)
        for _ in range(20):
            status, answer = raw(robust, b"GET /websql/zwbhsoap.htm HTTP/1.1\r\nHost: t\r\n"
                                         b"Connection: close\r\n\r\n", source="127.0.0.2")
            assert status == 200, answer[:200]
        refused = 0
        for c in held:
            c.settimeout(5)
            try:
                refused += c.recv(64).startswith(b"HTTP/1.1 503")
            except socket.timeout:
                pass
        assert refused == 300 - 64
    finally:
        for c in held:
            c.close()
