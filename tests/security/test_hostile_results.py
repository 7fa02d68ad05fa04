"""Client-chosen names and stored values over the wire, on the validating hub: free SQL aliases
and filters on unknown columns change nothing that another user's request builds, and every
reply of a table of awkward column names and values parses with a strict XML parser."""
import http.client
import os
import sqlite3
import urllib.parse

import pytest
from lxml import etree

from conftest import USERS, basic, soap

NODE_STATUS = "/secure/x.htm?action=start&table=Q9SRV.TNODESTS"
STRICT = etree.XMLParser(recover=False, resolve_entities=False, no_network=True)


def raw(server, method, path, body=None, user="reader"):
    """The reply's status and its bytes as sent (no decoding that could hide a bad byte)."""
    headers = {"Authorization": basic(user, USERS[user])}
    if body is not None:
        headers["Content-Type"] = "text/xml; charset=utf-8"
        body = body.encode("utf-8")
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    try:
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def xml(data):
    """The parsed reply; a reply that is not well-formed XML fails the test."""
    try:
        return etree.fromstring(data, STRICT)
    except etree.XMLSyntaxError as e:
        pytest.fail(f"reply is not well-formed XML ({e}): {data[:2000]!r}")


def free_sql(server, sql, user="reader"):
    body = soap("QX_SQL", f"<userid>{user}</userid><password>{USERS[user]}</password>"
                          f"<sql>{sql.replace('&', '&amp;').replace('<', '&lt;')}</sql>")
    status, data = raw(server, "POST", "/secure/", body, user)
    assert status == 200
    document = xml(data)
    assert not document.findall(".//{*}Fault"), data
    return document


def get_sql(server, sql, user="reader"):
    status, data = raw(server, "GET", NODE_STATUS + "&sql=" + urllib.parse.quote(sql), user=user)
    assert status == 200
    return xml(data)


def rows(document):
    """Each row as the list of its elements' names (without namespace) and texts."""
    return [[(etree.QName(c).localname, c.text) for c in row] for row in document.iter("{*}ROW")]


def default_requests(server, user):
    """The rows of a GET and of a QX_Get on the node status table without columns."""
    status, data = raw(server, "GET", NODE_STATUS, user=user)
    assert status == 200 and b"Request Failed" not in data, data
    got = rows(xml(data))
    body = soap("QX_Get", f"<userid>{user}</userid><password>{USERS[user]}</password>"
                          "<object>Node_Status</object>")
    status, data = raw(server, "POST", "/secure/", body, user)
    assert status == 200 and b"Fault" not in data, data
    return got, rows(xml(data))


def test_poisoning_attempts_leave_other_requests_as_they_were(server):
    before = default_requests(server, "writer")
    assert before[0] and before[1]
    count = free_sql(server, "SELECT COUNT(*) AS N FROM Q9SRV.TNODESTS")
    assert [row for row in rows(count)] == [[("N", str(len(before[0])))]]
    raw(server, "GET", NODE_STATUS + "&filter=NOSUCHCOL;EQ;1")
    aliased = free_sql(server, 'SELECT NODE AS "a b", NODE AS "TSITDESC--" FROM Q9SRV.TNODESTS')
    assert rows(aliased)[0][0][0] == "a_b" and rows(aliased)[0][1][0] == "TSITDESC--"
    get_sql(server, 'SELECT NODE AS "a b", THRUNODE AS "TSITDESC--" FROM Q9SRV.TNODESTS')
    # The table of free SQL is the one its words name, not one inside a quoted text.
    quoted = free_sql(server, "SELECT 'x FROM Q9SRV.TSITDESC' AS Y FROM Q9SRV.TNODESTS")
    assert quoted.find(".//{*}TABLE").get("name") == "Q9SRV.TNODESTS"
    for user in ("writer", "reader"):
        assert default_requests(server, user) == before, user


# Column expressions of free SQL and the element each result column must get.
NAMES = [
    ("COUNT(*)", "COUNT___"),
    ("MAX(NODE)", "MAX_NODE_"),
    ('NODE AS "a b"', "a_b"),
    ('NODE AS "TSITDESC--"', "TSITDESC--"),
    ('1 AS "9lives"', "_9lives"),
    ('1 AS ""', "COLUMN_1"),
    ('1 AS "x:y"', "x_y"),
    ('1 AS "<&>"', "___"),
    ('1 AS "\u00e9t\u00e9"', "_t_"),
    ('1 AS "xml-ok"', "xml-ok"),
]


@pytest.mark.parametrize("expression,element", NAMES)
def test_awkward_column_names_parse(server, expression, element):
    sql = f"SELECT {expression} FROM Q9SRV.TNODESTS"
    for document in (free_sql(server, sql), get_sql(server, sql)):
        assert {tuple(name for name, _ in row) for row in rows(document)} == {(element,)}


AWKWARD = b"a\x01b\x1f\xff\xc3(\xef\xbf\xbe c&<]]>'\"\xe2\x82\xac"
WRITTEN = "ab\ufffd\ufffd( c&<]]>'\"\u20ac"


@pytest.fixture(scope="module")
def awkward_store(server):
    with sqlite3.connect(os.path.join(server.hubs, "secure.db"), timeout=30) as db:
        db.execute('UPDATE "Q9SRV.TNODESTS" SET HOSTADDR = CAST(? AS TEXT)', (AWKWARD,))
        db.execute('UPDATE "Q9SRV.TSITDESC" SET TEXT = CAST(? AS TEXT)', (AWKWARD,))
        db.execute('UPDATE "Q9SRV.TSITSTSH" SET ATOMIZE = CAST(? AS TEXT)', (AWKWARD,))
    return server


@pytest.mark.parametrize("path", [
    "/secure/x.htm?action=start&table=Q9SRV.TNODESTS&column=HOSTADDR",
    "/secure/x.htm?action=start&table=Q9SRV.TSITDESC&column=TEXT",
    "/secure/x.htm?action=start&table=Q9SRV.TNODESTS&column=HOSTADDR&a%20b=%01x%FF&=1",
])
def test_awkward_values_parse(awkward_store, path):
    status, data = raw(awkward_store, "GET", path)
    assert status == 200
    values = [row[0][1] for row in rows(xml(data))]
    assert values and set(values) == {WRITTEN}, data


def test_events_document_with_awkward_values_parses(awkward_store):
    status, data = raw(awkward_store, "GET", "/secure/x.htm?action=events&table=Q9SRV.ISITSTSH")
    assert status == 200
    atoms = {s.get("atom") for s in xml(data).iter("{*}Situation")}
    assert WRITTEN in atoms, data
