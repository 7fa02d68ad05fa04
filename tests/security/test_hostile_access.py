"""Hostile access over the wire, on a validating hub with a query-only user (reader) and
update users (writer, admin): hijacked and guessed handles, action tables reached through a
select, compound methods without the rights they need, and the per-user bound of persisted
requests."""
import os
import re
import socket
import sqlite3
import threading

import pytest

from conftest import USERS, Server

REFUSED = "Hub User Access List Validation Failed."
LOGON = "TRV logon validation failed."
MISSING = "Missing Userid or Password for TRV validation."
PER_USER = 3


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    s = Server(str(tmp_path_factory.mktemp("hostile_access")),
               extra_env={"ZWB_MAX_PERSISTED_PER_USER": str(PER_USER)}).start()
    yield s
    s.stop()


def envelope(method, inner, attrs=""):
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
            f"<SOAP-ENV:Body><{method}{attrs}>{inner}</{method}></SOAP-ENV:Body>"
            "</SOAP-ENV:Envelope>")


def creds(user, password=None):
    if user is None:
        return ""
    return f"<userid>{user}</userid><password>{USERS.get(user, 'x') if password is None else password}</password>"


def fault(reply):
    m = re.search(r"<faultstring>(.*?)</faultstring>", reply.body, re.S)
    return m.group(1) if m else None


def handle_of(reply):
    m = re.search(r'handle="(\d+)"', reply.body)
    return int(m.group(1)) if m else None


NODES = "<table>Q9SRV.TNODELST</table><column>NODE</column>"


def persist(hub, user, password=None, handle=None, service="secure"):
    attrs = ' persist="yes"' + (f' handle="{handle}"' if handle is not None else "")
    return hub.post(f"/{service}/", envelope("QX_Get", creds(user, password) + NODES, attrs))


def store_rows(hub, sql):
    db = sqlite3.connect(os.path.join(hub.hubs, "secure.db"))
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


def test_persisted_requests_belong_to_their_maker(hub):
    first = persist(hub, "writer")
    assert fault(first) is None, first.body
    victim = handle_of(first)
    assert victim and "<ROW>" in first.body
    others = [handle_of(persist(hub, "admin")) for _ in range(2)]
    # Drawn at random: not the next numbers after the victim's.
    assert others != [victim + 1, victim + 2]

    attempts = [
        ("writer", "wrong-password", LOGON),   # the owner's name, not its password
        ("mallory", "anything", LOGON),        # no such user
        ("reader", None, "Invalid handle"),    # a valid user, not the owner
        ("admin", None, "Invalid handle"),     # not even an update user may take it
    ]
    for user, password, expected in attempts:
        reply = persist(hub, user, password, handle=victim)
        assert fault(reply) == expected, (user, reply.body)
        assert "<ROW>" not in reply.body, (user, reply.body)
    anonymous = hub.post("/secure/", envelope("QX_Get", NODES, f' handle="{victim}"'))
    assert fault(anonymous) == MISSING and "<ROW>" not in anonymous.body

    # A guessed handle that is nobody's: a request of the guesser's own (the SOAP entry's
    # answer for an unknown handle), or its logon fault; never the victim's.
    guessed = next(h for h in range(victim + 1, victim + 1000) if h not in others)
    reply = persist(hub, "reader", handle=guessed)
    assert fault(reply) is None and handle_of(reply) not in (victim, guessed), reply.body
    assert fault(persist(hub, "reader", "wrong", handle=guessed)) == LOGON

    # The victim's request is still there, and still its own.
    again = persist(hub, "writer", handle=victim)
    assert fault(again) is None, again.body
    assert handle_of(again) == victim and "<ROW>" in again.body


def test_persisted_alert_cannot_be_resumed_by_another_user(hub):
    alert = "<name>HOSTILE_Alert</name><source>alpha:DM</source>"

    def rows():
        return store_rows(hub, "SELECT COUNT(*) FROM \"Q9SRV.TSITSTSH\" "
                               "WHERE SITNAME = 'HOSTILE_Alert'")[0][0]

    first = hub.post("/secure/", envelope("QX_Alert", creds("writer") + alert, ' persist="yes"'))
    assert fault(first) is None, first.body
    victim = handle_of(first)
    count = rows()
    for user, password, expected in [("reader", None, "Invalid handle"),
                                     ("admin", None, "Invalid handle"),
                                     ("writer", "wrong", LOGON)]:
        reply = hub.post("/secure/", envelope("QX_Alert", creds(user, password) + alert +
                                              "<data>not mine</data>", f' handle="{victim}"'))
        assert fault(reply) == expected, (user, reply.body)
    assert rows() == count
    again = hub.post("/secure/", envelope("QX_Alert", creds("writer") + alert + "<data>mine</data>",
                                          f' handle="{victim}"'))
    assert fault(again) is None, again.body
    assert rows() == count + 1


COMMAND = ("SELECT ACTSECURE, CLCMD, RETCODE FROM Q9SRV.CLACTLCL WHERE ACTSECURE = 'admin' "
           "AND CLCMD = 'message:severity=1;Category=hostile;message={}'")


def test_action_tables_need_update_rights_and_record_the_caller(hub):
    def console(text):
        return store_rows(hub, f"SELECT ACTSECURE FROM \"ZWB.CONSOLE\" WHERE MESSAGE = '{text}'")

    reply = hub.post("/secure/", envelope("QX_SQL", creds("reader") + f"<sql>{COMMAND.format('r1')}</sql>"))
    assert fault(reply) == REFUSED, reply.body
    sql = COMMAND.format("r2").replace(" ", "%20").replace("'", "%27").replace(";", "%3B")
    from conftest import basic
    page = hub.get(f"/secure/zwbhsoap.htm?action=start&table=Q9SRV.CLACTLCL&sql={sql}",
                   headers={"Authorization": basic("reader", USERS["reader"])})
    assert "Request Failed" in page.body and "<ROW>" not in page.body, page.body
    wto = hub.post("/secure/", envelope("QX_WTO", creds("reader") + "<data>r3</data>"))
    assert fault(wto) == REFUSED, wto.body
    assert console("r1") == [] and console("r2") == [] and console("r3") == []

    # An update user's command runs, recorded under its own name, not the one it gave.
    reply = hub.post("/secure/", envelope("QX_SQL", creds("writer") + f"<sql>{COMMAND.format('w1')}</sql>"))
    assert fault(reply) is None, reply.body
    assert console("w1") == [("writer",)]


@pytest.fixture()
def peer():
    """A listener that counts the connections a redirect would make."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    seen = []

    def accept():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            seen.append(1)
            conn.close()

    threading.Thread(target=accept, daemon=True).start()
    yield sock.getsockname()[1], seen
    sock.close()


def listing(root):
    return sorted((folder, name, os.path.getsize(os.path.join(folder, name)))
                  for folder, _, files in os.walk(root) for name in files
                  if not name.endswith(".log"))


def test_compound_methods_need_credentials_and_rights(hub, peer):
    port, connections = peer
    get = f"<request><QX_Get>{NODES}</QX_Get></request>"
    inner_reader = f"<request><QX_Get>{creds('reader')}{NODES}</QX_Get></request>"
    forward = (f'<request endpoint="http://127.0.0.1:{port}/"><SOAP-ENV:Envelope '
               'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
               f"<QX_Get>{NODES}</QX_Get></SOAP-ENV:Body></SOAP-ENV:Envelope></request>")
    mail = "<server>127.0.0.1</server><sender>a@b</sender><receiver>c@d</receiver>" + get
    export = "<filename>hostile-export.xml</filename>" + get
    before = listing(hub.root)
    cases = [
        ("QX_Export", "", export, MISSING),
        ("QX_Export", "", "<filename>hostile-export.xml</filename>" + inner_reader, MISSING),
        ("QX_Export", creds("reader"), export, REFUSED),
        ("QX_Export", creds("writer", "wrong"), export, LOGON),
        ("QX_EMail", "", mail, MISSING),
        ("QX_EMail", creds("reader"), mail, REFUSED),
        ("QX_Redirect", "", forward, MISSING),
        ("QX_Redirect", creds("reader"), forward, REFUSED),
        ("QX_Execute", "", "<filename>zwbhsoap.htm</filename>", MISSING),
    ]
    for method, who, inner, expected in cases:
        reply = hub.post("/secure/", envelope(method, who + inner))
        assert fault(reply) == expected, (method, who, reply.body)
        assert "<ROW>" not in reply.body, (method, reply.body)
    assert listing(hub.root) == before
    assert connections == []

    # The caller's credentials stand for its embedded requests; other ones must log on.
    ok = hub.post("/secure/", envelope("QX_Redirect", creds("writer")))
    assert fault(ok) is None, ok.body
    inner_bad = f"<request><QX_Get>{creds('writer', 'wrong')}{NODES}</QX_Get></request>"
    mixed = hub.post("/secure/", envelope("QX_EMail", creds("writer") + "<server>127.0.0.1:1</server>"
                                          "<sender>a@b</sender><receiver>c@d</receiver>" + inner_bad))
    assert fault(mixed) == LOGON and "<ROW>" not in mixed.body, mixed.body


def test_persisted_requests_are_bounded_per_user(hub):
    def made(user):
        reply = persist(hub, user)
        return fault(reply) is None and handle_of(reply) is not None

    # Earlier tests may hold some of reader's slots: fill them up.
    results = [made("reader") for _ in range(PER_USER + 1)]
    assert results[-1] is False and results.count(True) <= PER_USER
    reply = persist(hub, "reader")
    assert fault(reply) == "Too many persisted requests for this user.", reply.body
    # Another user (and another client address on the open hub) still may.
    assert made("writer") or made("admin")
    open_hub = persist(hub, None, service="websql")
    assert fault(open_hub) is None, open_hub.body


def test_waiting_persisted_requests_hold_no_store_connection(tmp_path):
    s = Server(str(tmp_path), extra_env={"ZWB_MAX_PERSISTED_PER_USER": "1000"}).start()
    try:
        def descriptors():
            return len(os.listdir(f"/proc/{s.proc.pid}/fd"))

        def make(n):
            for _ in range(n):
                reply = persist(s, "writer")
                assert fault(reply) is None, reply.body
        make(40)  # the idle-connection pool and the service's own files are open by now
        settled = descriptors()
        make(200)
        assert descriptors() - settled < 20, (settled, descriptors())
    finally:
        s.stop()
