"""Results in the forms people and tools read (JSON, CSV, HTML), and faults that say why."""

import csv
import io
import json
import subprocess
import sys

import pytest


FAULTS = [
    # (SOAP body, fault code, fault string, text the detail holds)
    ("<QX_SQL><sql>SELEC nonsense</sql></QX_SQL>", "SOAP-ENV:Client", "Invalid object name",
     "only SELECT, INSERT, UPDATE and DELETE statements are accepted"),
    ("<QX_SQL><sql>SELECT THRUNODE FROM DEMO.CPU</sql></QX_SQL>", "SOAP-ENV:Server",
     "Unable to start request (301)", "no such column: THRUNODE"),
    ("<QX_SQL><sql>SELECT NODE FROM NOPE.NOTABLE</sql></QX_SQL>", "SOAP-ENV:Server",
     "Unable to start request (301)", "no such table: NOPE.NOTABLE"),
    ("<QX_Get><object>NoSuchObject</object></QX_Get>", "SOAP-ENV:Client",
     "Invalid object name", "NoSuchObject"),
    ("<QX_Get><table>DEMO.DISKS</table><filter>PCTUSED;ZZ;90</filter></QX_Get>",
     "SOAP-ENV:Client", "Invalid filter operator", "ZZ"),
]


@pytest.mark.parametrize("body,code,string,cause", FAULTS)
def test_faults_say_why(server, body, code, string, cause):
    server.expect_trace("Store error|Statement refused|unable to create request|Request Error|"
                        "Unable to start request|Unable to find table|Unknown filter operator|"
                        "Dynamically added")
    fault = server.soap(body).fault()
    assert fault is not None and fault[:2] == (code, string), fault
    assert cause in (fault[2] or ""), fault


def test_get_error_page_names_the_cause(server):
    server.expect_trace("Request failed|Store error|unable to create request|Request Error|"
                        "not found in atr files|Unknown filter operator")
    for query, status, cause in (("filter=NOPE;GE;90", 301, "no such column: NOPE"),
                                 ("filter=PCTUSED;ZZ;90", 5, "Invalid filter operator: ZZ")):
        r = server.get("/websql/?action=start&table=DEMO.DISKS&" + query)
        page = r.xml  # well-formed
        cells = [td.text for td in page.iter("TD")]
        assert cells[:3] == ["25", str(status), "Unable to start request."], r.text
        assert cause in cells[3], r.text
        assert page.find(".//LINK").get("href") == "zwbstyle.css"


def xml_rows(server, query):
    r = server.get("/websql/?action=start&" + query)
    assert r.headers["Content-Type"].startswith("text/xml"), r.text
    return r.rows()


def json_reply(server, query, **kw):
    r = server.get("/websql/?action=start&" + query + "&format=json", **kw)
    assert r.status == 200 and r.headers["Content-Type"] == "application/json", r.text
    tool = subprocess.run([sys.executable, "-m", "json.tool"], input=r.body, capture_output=True)
    assert tool.returncode == 0, tool.stderr
    # Numbers kept as their text, to compare with the XML values.
    return json.loads(r.body, parse_float=str, parse_int=str)


def plain(columns, row):
    return {c["name"]: v for c, v in zip(columns, row) if c["type"] != "timestamp"}


DEMO_QUERIES = ["table=DEMO.CPU", "table=DEMO.DISKS&filter=PCTUSED;GE;90",
                "table=DEMO.PROCESSES", "table=Q9SRV.TNODESTS&column=NODE&column=THRUNODE",
                "table=DEMO.DISKS&history=yes&column=WRITETIME&column=PCTUSED"]


@pytest.mark.parametrize("query", DEMO_QUERIES)
def test_json_and_csv_carry_the_xml_rows(server, query):
    expected = xml_rows(server, query)
    assert expected
    doc = json_reply(server, query)
    assert doc["table"] == query.split("&")[0].split("=")[1] and doc["handle"] is None
    assert [plain(doc["columns"], row) for row in doc["rows"]] == expected
    r = server.get("/websql/?action=start&" + query + "&format=csv")
    assert r.headers["Content-Type"].startswith("text/csv")
    records = list(csv.reader(io.StringIO(r.body.decode("utf-8"), newline="")))
    names = records[0]
    keep = [i for i, n in enumerate(names) if not n.endswith("_iso")]
    assert [{names[i]: rec[i] for i in keep} for rec in records[1:]] == expected
    assert r.body.endswith(b"\r\n")


def test_json_types_time_stamps_and_enumerations(server):
    doc = json_reply(server, "table=DEMO.CPU&filter=ORIGINNODE;EQ;alpha:DM")
    types = {c["name"]: c["type"] for c in doc["columns"]}
    assert types["Idle_Percent"] == "number" and types["Load_Average"] == "number"
    # An enumerated integer is text: its display text, or the stored value.
    assert types["CPU_ID"] == "text"
    assert types["Timestamp_iso"] == "timestamp"
    names = [c["name"] for c in doc["columns"]]
    assert names.index("Timestamp_iso") == names.index("Timestamp") + 1
    raw = json.loads(server.get("/websql/?action=start&table=DEMO.CPU&format=json").body)
    row = dict(zip(names, raw["rows"][0]))
    assert row["CPU_ID"] == "Aggregate" and isinstance(row["Idle_Percent"], int)
    assert row["Timestamp"] == "1261222120000000" and row["Timestamp_iso"] == "2026-12-22T12:00:00"
    assert isinstance(row["Load_Average"], float)


def test_text_that_needs_quoting(server):
    node = "fmt,q\"uote:DM"
    r = server.get("/websql/?action=insert&table=Q9SRV.TNODELST&filter=NODE;EQ;%s"
                   "&filter=NODELIST;EQ;a%%2Cb%%0Ac\\d&format=json" % node.replace('"', "%22"))
    doc = json.loads(r.body)
    assert (doc["table"], doc["columns"], doc["rows"]) == (
        "Q9SRV.TNODELST", [{"name": "RC", "column": "RC", "type": "number"}], [[0]]), doc
    query = "table=Q9SRV.TNODELST&column=NODE&column=NODELIST&filter=NODE;EQ;%s" % (
        node.replace('"', "%22"))
    assert json_reply(server, query)["rows"] == [[node, "a,b\nc\\d"]]
    r = server.get("/websql/?action=start&" + query + "&format=csv")
    assert r.body == b'NODE,NODELIST\r\n"fmt,q""uote:DM","a,b\nc\\d"\r\n', r.body
    server.get("/websql/?action=delete&table=Q9SRV.TNODELST&filter=NODE;EQ;%s"
               % node.replace('"', "%22"))


@pytest.mark.parametrize("accept,media", [
    ("application/json", "application/json"),
    ("text/csv;q=0.9, application/json", "text/csv"),
    ("application/json;q=0, text/csv", "text/csv"),
    ("text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", "text/xml"),
    ("*/*", "text/xml"),
])
def test_accept_header_chooses_without_format(server, accept, media):
    r = server.get("/websql/?action=start&table=DEMO.CPU", headers={"Accept": accept})
    assert r.headers["Content-Type"].startswith(media), (accept, r.headers)
    # An explicit format wins over the header, and is not echoed as a parameter.
    r = server.get("/websql/?action=start&table=DEMO.CPU&format=xml", headers={"Accept": accept})
    assert r.headers["Content-Type"].startswith("text/xml") and "<format>" not in r.text


def test_unknown_format_is_refused(server):
    server.expect_trace("Unknown result format|Request failed")
    r = server.get("/websql/?action=start&table=DEMO.CPU&format=yaml")
    cells = [td.text for td in r.xml.iter("TD")]
    assert cells == ["25", "1", "Unable to start request.",
                     "unknown format yaml: use xml, json, csv or html"], r.text


def test_formats_pass_the_same_access_gate(server):
    server.expect_trace("Request failed|Must specify a Userid|refuse")
    r = server.get("/secure/?action=start&table=DEMO.CPU&format=json")
    assert r.status == 401 or b"Request Failed" in r.body, r.body
    assert b'"rows"' not in r.body


def test_browser_gets_a_page_only_with_a_sheet_the_server_has(server):
    browser = {"Accept": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}
    base = "/websql/?action=start&table=DEMO.CPU&xsl="
    r = server.get(base + "zwbresult.xsl", headers=browser)
    assert r.headers["Content-Type"].startswith("text/html") and "<table" in r.text
    # A sheet of another site, or none on the server: the browser applies it itself.
    for sheet in ("http://elsewhere.example/x.xsl", "missing.xsl"):
        r = server.get(base + sheet, headers=browser)
        assert r.headers["Content-Type"].startswith("text/xml"), sheet
        assert '<?xml-stylesheet type="text/xsl" href="%s" ?>' % sheet in r.text
