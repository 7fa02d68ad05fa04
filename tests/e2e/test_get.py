"""Browser GET actions, login and hub administration, and file serving."""

import os

from conftest import USERS, hub_rows

ERROR_PAGE = ('<!DOCTYPE html>\n<HTML><HEAD><META charset="utf-8"/><TITLE>Request Failed</TITLE>'
              '<LINK rel="stylesheet" href="zwbstyle.css"/></HEAD><BODY><MAIN><DIV class="error">'
              '<H2>Request Failed:</H2><TABLE class="parms"><TR><TH>Error Code</TH><TH>Status</TH>'
              "<TH>Message</TH></TR><TR><TD>%d</TD><TD>%d</TD><TD>%s</TD></TR></TABLE></DIV>"
              "</MAIN></BODY></HTML>\n")


def test_start_document_is_exact(server):
    r = server.get("/websql/?action=start&table=DEMO.CPU&column=ORIGINNODE&column=IDLEPCT"
                   "&filter=IDLEPCT;LT;5&xsl=zwbresult.xsl&type=ignored")
    assert r.status == 200 and r.headers["Content-Type"].startswith("text/xml")
    assert r.text == (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<?xml-stylesheet type="text/xsl" href="zwbresult.xsl" ?>\n'
        '<REQUEST xmlns:dt="urn:websql:datatypes" >\n<PARMS>\n'
        "<action>start</action><table>DEMO.CPU</table><column>ORIGINNODE</column>"
        "<column>IDLEPCT</column><filter>IDLEPCT;LT;5</filter><xsl>zwbresult.xsl</xsl>"
        "<type>ignored</type></PARMS>"
        '<TABLE name="DEMO.CPU">\n<OBJECT>CPU</OBJECT>\n<DATA>\n'
        '<ROW>\n<System_Name>alpha:DM</System_Name>\n<Idle_Percent dt="number">3</Idle_Percent>\n'
        "</ROW>\n</DATA>\n</TABLE>\n</REQUEST>\n")


def test_start_with_sql_hides_its_text_and_history(server):
    r = server.get("/websql/?action=start&table=DEMO.DISKS&sql=SELECT%20ORIGINNODE%2C%20PCTUSED"
                   "%20FROM%20DEMO.DISKS%20WHERE%20PCTUSED%20%3E%2095")
    assert "<sql></sql>" in r.text, r.text
    assert r.rows() == [{"System_Name": "delta:DM", "SpaceUsed": "97"}]
    r = server.get("/websql/?action=start&table=DEMO.DISKS&history=yes&column=WRITETIME"
                   "&column=PCTUSED&filter=ORIGINNODE;EQ;delta:DM&filter=MOUNTPT;EQ;/home")
    assert r.rows() == [{"Write_Time": "1261222100000000", "SpaceUsed": "91"},
                        {"Write_Time": "1261222110000000", "SpaceUsed": "94"}], r.text


def test_insert_update_delete_actions(server):
    node = "e2e_get:DM"
    r = server.get("/websql/?action=insert&table=Q9SRV.TNODELST&filter=NODE;EQ;%s"
                   "&filter=NODELIST;EQ;*E2E;LIST&xsl=zwbresult.xsl" % node)
    assert ("<DATA>\n<ROW>\n<RC>0</RC><action>insert</action><NODE>%s</NODE>"
            "<NODELIST>*E2E;LIST</NODELIST></ROW>\n</DATA>\n" % node) in r.text, r.text
    rows = hub_rows(server.hubs, "open",
                    "SELECT NODE, NODELIST FROM Q9SRV.TNODELST WHERE NODE = '%s'" % node)
    assert rows == [{"NODE": node, "NODELIST": "*E2E;LIST"}]
    # An update names no values on a GET: nothing to build.
    server.expect_trace("Request failed: 25 5 Unable to start request")
    r = server.get("/websql/?action=update&table=Q9SRV.TNODELST&filter=NODE;EQ;%s" % node)
    assert r.text == ERROR_PAGE % (25, 5, "Unable to start request.")
    r = server.get("/websql/?action=delete&table=Q9SRV.TNODELST&filter=NODE;EQ;%s" % node)
    assert r.status == 200 and "<TABLE name=\"Q9SRV.TNODELST\">" in r.text, r.text
    assert hub_rows(server.hubs, "open", "SELECT NODE FROM Q9SRV.TNODELST WHERE NODE = '%s'"
                    % node) == []


def test_events_action(server):
    r = server.get("/websql/?action=events&table=Q9SRV.ISITSTSH")
    events = [e for e in r.xml.iter("Situation")]
    assert [(e.get("name"), e.get("origin"), e.get("deltastat")) for e in events[:3]] == [
        ("DEMO_Disk_Full", "beta:DM", "Y"), ("DEMO_Disk_Full", "delta:DM", "Y"),
        ("DEMO_High_CPU", "gamma:DM", "A")]
    first = events[0]
    assert [m.get("name") for m in first.iter("MO")] == ["DEMO_Disk_Full_MO"]
    assert all(e.get("deltastat") != "N" for e in events)


def test_get_errors(server):
    server.expect_trace("Request failed: 25 1 Unable to start request|Malformed filter|"
                        "too many parma|Must specify a table")
    r = server.get("/websql/?action=Start&table=DEMO.CPU")
    assert r.text == ("<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>Invalid or missing "
                      "action in query string.</P></BODY></HTML>")
    assert r.status == 400
    for query in ("action=start&table=DEMO.CPU&filter=IDLEPCT;LT",
                  "action=start&column=ORIGINNODE",
                  "action=start&table=DEMO.CPU" + "&targets=x" * 11):
        r = server.get("/websql/?" + query)
        assert r.text == ERROR_PAGE % (25, 1, "Unable to start request."), query


def test_login(server):
    server.expect_trace("Logon refused for user 'bob'|Create Path Error|Login of bob failed|"
                        "returned 1 without an answer")
    r = server.get("/secure/default.htm?action=login&userid=bob&password=%s" % USERS["bob"])
    assert r.status == 200 and "<title>Web Services</title>" in r.text
    r = server.get("/secure/default.htm?action=login&userid=bob&password=nope")
    assert r.status == 401
    assert r.text == ("<HTML><HEAD><META HTTP-EQUIV='Refresh' CONTENT='2; URL=login.htm'></META>"
                      "<TITLE>Error</TITLE></HEAD><BODY><H1>Error 401</H1> <P>Invalid user ID or "
                      "password.</P></BODY></HTML>")
    assert "nope" not in server.read(server.trace)
    # A third key refuses the login before any logon is tried; nothing is written.
    before = server.read(server.trace).count("Logon refused")
    r = server.get("/secure/default.htm?action=login&userid=bob&password=%s&x=1" % USERS["bob"])
    assert r.body == b"" and r.status != 200
    assert server.read(server.trace).count("Logon refused") == before


def test_addhub_and_delhub(server):
    hubfile = os.path.join(server.www, "zwbxhubs.xml")
    r = server.get("/websql/default.htm?action=addhub&trvname=ip:open&servicename=extra"
                   "&aliasname=extra&portno=")
    assert r.status == 200 and "<title>Web Services</title>" in r.text
    with open(hubfile) as f:
        assert "<Alias>extra</Alias>" in f.read()
    sql = '<QX_SQL><sql>SELECT NODE FROM Q9SRV.TNODESTS WHERE NODE = "REMOTE_EAST"</sql></QX_SQL>'
    assert server.soap(sql, service="extra").rows() == [{"NODE": "REMOTE_EAST"}]
    r = server.soap('<QX_SQL><hub>extra</hub><sql>SELECT NODE FROM Q9SRV.TNODESTS WHERE '
                    'NODE = "REMOTE_WEST"</sql></QX_SQL>')
    assert r.rows() == [{"NODE": "REMOTE_WEST"}]

    server.expect_trace("Request failed: 25 1 Unable to start request")
    for query in ("action=addhub&trvname=ip:open&servicename=x",
                  "action=delhub&DelHubList=3", "action=delhub"):
        r = server.get("/websql/default.htm?" + query)
        assert r.text == ERROR_PAGE % (25, 1, "Unable to start request."), query
    r = server.get("/websql/default.htm?action=delhub&DelHubList=%233&DelHubList=%231")
    assert r.status == 200
    with open(hubfile) as f:
        text = f.read()
    assert "<Alias>extra</Alias>" not in text
    assert "<Alias>open</Alias>" in text and "<Alias>secure</Alias>" in text


def test_file_serving(server):
    # The WSDL, whose address the server fills in, is checked in test_operations.py.
    cases = [("/websql/zwbstyle.css", "text/css"), ("/websql/zwbxhubs.xml", "text/xml"),
             ("/websql/zwbresult.xsl", "text/xml"), ("/websql/login.htm", "text/html"),
             ("/secure/zwbhsoap.htm", "text/html")]
    for path, media in cases:
        r = server.get(path)
        assert r.status == 200 and r.headers["Content-Type"].startswith(media), path
        with open(os.path.join(server.www, os.path.basename(path)), "rb") as f:
            assert r.body == f.read(), path
        assert "Last-Modified" in r.headers
    r = server.get("/websql/nope.htm")
    assert r.status == 404
    assert r.text == ("<HTML><HEAD><TITLE>File nope.htm not found</TITLE></HEAD><BODY><H3>File "
                      "<EM>nope.htm</EM> not found</H3> </BODY></HTML>")
    server.expect_trace("Illegal filename specified")
    for path in ("/websql/../hubs/open.db", "/websql/%2e%2e/stdout.txt"):
        r = server.get(path)
        assert r.text == ERROR_PAGE % (22, 0, "Illegal filename specified"), path
