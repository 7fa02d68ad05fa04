"""Access control over the wire: Basic credentials on a validating hub, update rights for
statements that change data, the hub administration gate, and no password anywhere."""
import base64
import http.client
import os

import pytest

from conftest import USERS, basic, soap

NODES = "/secure/zwbhsoap.htm?action=start&table=Q9SRV.TNODELST"
OPEN_NODES = "/websql/zwbhsoap.htm?action=start&table=Q9SRV.TNODELST"
CHANGE = "UPDATE Q9SRV.TNODELST SET NODETYPE = NODETYPE WHERE NODE = 'NO-SUCH-NODE'"
READ = "SELECT NODE FROM Q9SRV.TNODELST"
REFUSED = "Hub User Access List Validation Failed."


def refused_page(body, status):
    return "Request Failed" in body and f"<TD>25</TD><TD>{status}</TD>" in body


@pytest.mark.parametrize("path,auth,expect", [
    (NODES, None, 401),
    (NODES, "Basic !!!not-base64", 401),
    (NODES, "Bearer abc", 401),
    (NODES, basic("reader", "x" * 17), 401),            # longer than the identity holds
    (NODES, basic("r" * 17, USERS["reader"]), 401),
    (NODES, basic("reader", "wrong"), 401),            # the hub refuses the logon
    (NODES, basic("nobody", "wrong"), 401),
    (NODES, basic("reader", USERS["reader"]), "rows"),
    (NODES + "&sql=" + READ.replace(" ", "%20"), basic("reader", USERS["reader"]), "rows"),
    (NODES + "&sql=" + CHANGE.replace(" ", "%20"), basic("reader", USERS["reader"]), "refused"),
    (NODES + "&sql=%20%0Aupdate%20Q9SRV.TNODELST%20SET%20NODE=NODE", basic("reader", USERS["reader"]), "refused"),
    (NODES + "&sql=" + CHANGE.replace(" ", "%20"), basic("writer", USERS["writer"]), "changed"),
    (OPEN_NODES, None, "rows"),                         # a hub that does not validate
])
def test_get_data_actions(server, path, auth, expect):
    reply = server.get(path, headers={"Authorization": auth} if auth else {})
    if expect == 401:
        assert reply.status == 401
        assert reply.header("WWW-Authenticate").startswith("Basic ")
        assert "Error 401" in reply.body
        return
    assert reply.status == 200, reply.body
    if expect == "rows":
        assert "<ROW>" in reply.body and "Request Failed" not in reply.body, reply.body
    elif expect == "refused":
        assert refused_page(reply.body, 6), reply.body
    elif expect == "changed":
        assert "Request Failed" not in reply.body, reply.body


@pytest.mark.parametrize("user,sql,refused", [
    ("reader", READ, False),
    ("reader", CHANGE, True),
    ("reader", "  delete from Q9SRV.TNODELST where NODE = 'NO-SUCH-NODE'", True),
    ("reader", "WITH x AS (SELECT 1) DELETE FROM Q9SRV.TNODELST WHERE 0", True),
    ("writer", CHANGE, False),
])
def test_soap_statements_need_update_rights(server, user, sql, refused):
    body = soap("QX_SQL", f"<userid>{user}</userid><password>{USERS[user]}</password><sql>{sql}</sql>")
    reply = server.post("/secure/", body)
    assert reply.status == 200
    assert (REFUSED in reply.body) == refused, reply.body
    if not refused:
        assert "SOAP-ENV:Fault" not in reply.body, reply.body


# A long result leaves in batches and pieces, and workers start the next answer in the buffers
# the last one used: on kept and fresh connections, what a reader is answered never reaches a
# stranger, a refused logon or a refused change, and each of those is refused in full.
LONG_READ = "SELECT A.NODE, B.NODE FROM Q9SRV.TNODELST A, Q9SRV.TNODELST B"


def test_refusals_after_long_results_carry_nothing_of_them(server):
    reader = f"<userid>reader</userid><password>{USERS['reader']}</password>"
    asks = [
        (reader + f"<sql>{LONG_READ}</sql>", "rows"),
        (f"<userid>nobody</userid><password>wrong</password><sql>{LONG_READ}</sql>", "refused"),
        (f"<userid>reader</userid><password>wrong</password><sql>{LONG_READ}</sql>", "refused"),
        (f"<sql>{LONG_READ}</sql>", "refused"),
        (reader + f"<sql>{CHANGE}</sql>", "refused"),
        (reader + "<object>Disk</object><attribute>Mount_Point</attribute>", "get"),
    ]
    long_rows = server.post("/secure/", soap("QX_SQL", asks[0][0])).body
    assert long_rows.count("<ROW>") > 64, long_rows[:500]
    marker = long_rows[long_rows.index("<ROW>"):][:200]
    kept = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    try:
        for _ in range(3):
            for inner, expect in asks:
                method = "QX_Get" if expect == "get" else "QX_SQL"
                body = soap(method, inner).encode()
                for fresh in (False, True):
                    if fresh:
                        reply = server.post("/secure/", body)
                        status, text = reply.status, reply.body
                    else:
                        kept.request("POST", "/secure/", body=body,
                                     headers={"Content-Type": "text/xml; charset=utf-8"})
                        r = kept.getresponse()
                        status, text = r.status, r.read().decode("utf-8", "replace")
                    assert status == 200, text
                    if expect == "rows":
                        assert text.count("<ROW>") == long_rows.count("<ROW>") and marker in text
                    elif expect == "get":
                        assert "SOAP-ENV:Fault" not in text, text
                    else:
                        assert "SOAP-ENV:Fault" in text or REFUSED in text, text
                        assert "<ROW>" not in text and marker not in text, text
    finally:
        kept.close()


def hub_file(server):
    with open(os.path.join(server.www, "zwbxhubs.xml")) as f:
        return f.read()


def test_hub_administration_gate(server):
    if not server.outside:
        pytest.skip("no local address besides loopback")
    add = "/{svc}/hubadmin.htm?action=addhub&trvname=ip:quorvex&servicename={name}&aliasname={name}"
    before = hub_file(server)
    cases = [
        # (service, outside, credentials, allowed)
        ("websql", True, None, False),
        ("secure", True, basic("reader", USERS["reader"]), False),   # not an administrator
        ("secure", True, basic("admin", "wrong"), False),
        ("websql", True, basic("admin", USERS["admin"]), False),     # the hub checks no password
        ("secure", True, basic("admin", USERS["admin"]), True),
        ("websql", False, None, True),                               # loopback
    ]
    for i, (svc, outside, auth, allowed) in enumerate(cases):
        name = f"added{i}"
        reply = server.get(add.format(svc=svc, name=name), outside=outside,
                           headers={"Authorization": auth} if auth else {})
        text = hub_file(server)
        if allowed:
            assert reply.status == 200 and f"<Alias>{name}</Alias>" in text, (i, reply.body)
        else:
            assert reply.status == 401, (i, reply.status, reply.body)
            assert reply.header("WWW-Authenticate").startswith("Basic ")
            assert "Invalid user ID or password." in reply.body
            assert f"<Alias>{name}</Alias>" not in text
    # delhub from outside without credentials changes nothing.
    text = hub_file(server)
    reply = server.get("/websql/hubadmin.htm?action=delhub&DelHubList=%231", outside=True)
    assert reply.status == 401 and hub_file(server) == text
    assert text.startswith(before[:before.index("</ENTERPRISE>")])


def test_hub_list_work_copy_outside_the_directory_is_refused(server):
    """A work copy that is a link leading out of the file directory (here to a full disk) is
    never written through: the removal fails, the added hub is served but not recorded, and
    the file and the link stay as they were."""
    work = os.path.join(server.www, "_zwbxhubs.xml")
    before = hub_file(server)
    os.symlink("/dev/full", work)
    try:
        for path in ("/websql/hubadmin.htm?action=delhub&DelHubList=%231",
                     "/websql/hubadmin.htm?action=addhub&trvname=ip:x&servicename=full&aliasname=full"):
            reply = server.get(path)
            assert reply.status == 200, reply.body
            assert ("Unable to start request." in reply.body) == ("delhub" in path), reply.body
            assert hub_file(server) == before
            assert os.readlink(work) == "/dev/full"
    finally:
        if os.path.lexists(work):
            os.remove(work)


def test_no_password_written_anywhere(server):
    """Log on through every road with the trace fully on, then search everything written."""
    for user, password in USERS.items():
        server.get(f"/secure/login.htm?action=login&userid={user}&password={password}")
        # Keys spelt otherwise that the server still reads as "password".
        for key in ("pass%77ord", "%50ASSWORD", "password%00", "password%00x"):
            server.get(f"/secure/login.htm?action=login&userid={user}&{key}={password}")
        server.post("/secure/", soap("QX_SQL", f'<x:userid xmlns:x="urn:x">{user}</x:userid>'
                                     f'<x:password xmlns:x="urn:x">{password}</x:password><sql>{READ}</sql>'))
        server.get(f"/secure/login.htm?action=login&userid={user}&password={password}x")
        server.get(NODES, headers={"Authorization": basic(user, password)})
        server.get(NODES, headers={"Authorization": basic(user, password + "x")})
        server.post("/secure/", soap("QX_SQL", f"<userid>{user}</userid><password>{password}</password><sql>{CHANGE}</sql>"))
        server.post("/secure/", soap("QX_Get", f"<userid>{user}</userid><password>{password}x</password><object>NoSuchObject</object>"))
    server.stop()
    needles = []
    for user, password in USERS.items():
        needles += [password.encode(), base64.b64encode(f"{user}:{password}".encode()),
                    base64.b64encode(f"{user}:{password}x".encode())]
    searched = 0
    for folder, _, files in os.walk(server.root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                data = f.read()
            searched += len(data)
            for needle in needles:
                assert needle not in data, f"{needle!r} found in {path}"
    assert os.path.getsize(server.trace) > 0 and searched > 0

