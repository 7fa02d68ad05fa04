"""SOAP methods posted as plain scripts do: each reply checked where its document is fixed,
status methods checked by reading the hub's rows back."""

import json
import os
import re
import time
import uuid

import pytest

from conftest import SOURCE_DIR, USERS, element, envelope, hub_rows

SOAP_OPEN = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"  '
             'SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"> '
             '<SOAP-ENV:Body>')


def unique(prefix):
    return "%s_%s" % (prefix, uuid.uuid4().hex[:8])


def status_rows(server, name):
    return hub_rows(server.hubs, "open",
                    "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT, RESULTS, LCLTMSTMP, "
                    "GBLTMSTMP, NODE FROM Q9SRV.TSITSTSH WHERE SITNAME = '%s'" % name)


def test_qx_get_envelope_is_exact(server):
    r = server.soap("<QX_Get><object>Disk</object><attribute>Mount_Point</attribute>"
                    "<afilter>System_Name;EQ;beta:DM</afilter></QX_Get>")
    assert r.status == 200
    assert r.headers["Content-Type"].startswith("text/xml")
    assert r.text == (
        '<?xml version="1.0" encoding="UTF-8"?>\n' + SOAP_OPEN +
        '<SOAP-CHK:Success xmlns:SOAP-CHK = "http://soapcheck.quorvex/" '
        'xmlns="urn:quorvex-soap:attributes">'
        '<TABLE name="DEMO.DISKS">\n<OBJECT>Disk</OBJECT>\n<DATA>\n'
        '<ROW>\n<Mount_Point>/</Mount_Point>\n</ROW>\n'
        '<ROW>\n<Mount_Point>/var</Mount_Point>\n</ROW>\n'
        '<ROW>\n<Mount_Point>/home</Mount_Point>\n</ROW>\n'
        '</DATA>\n</TABLE>\n</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>')


GETS = [
    # (name, request body, table, rows)
    ("object and attributes, numbers marked",
     "<object>Disk</object><attribute>System_Name</attribute><attribute>Space Used %</attribute>"
     "<afilter>Space Used %;GE;90</afilter>",
     "DEMO.DISKS",
     [{"System_Name": "beta:DM", "SpaceUsed": "93"}, {"System_Name": "delta:DM",
                                                      "SpaceUsed": "97"}]),
    ("table, columns and two filters",
     "<table>DEMO.DISKS</table><column>ORIGINNODE</column><column>MOUNTPT</column>"
     "<filter>PCTUSED;GE;90</filter><filter>ORIGINNODE;EQ;beta:DM</filter>",
     "DEMO.DISKS", [{"System_Name": "beta:DM", "Mount_Point": "/var"}]),
    ("object.attribute names the object",
     "<attribute>Process.Process_Name</attribute><attribute>State</attribute>"
     "<afilter>State;EQ;Z</afilter><afilter>System_Name;EQ;alpha:DM</afilter>",
     "DEMO.PROCESSES", [{"Process_Name": "defunct", "State": "Zombie"}]),
    ("filter wins over afilter",
     "<table>DEMO.CPU</table><column>ORIGINNODE</column><filter>IDLEPCT;LT;7</filter>"
     "<afilter>System_Name;EQ;nobody</afilter>",
     "DEMO.CPU", [{"System_Name": "alpha:DM"}, {"System_Name": "alpha:DM"},
                  {"System_Name": "alpha:DM"}]),
    ("target routes to a node list",
     "<object>Disk</object><attribute>System_Name</attribute><target>*DEMO_EAST</target>"
     "<afilter>Mount_Point;EQ;/var</afilter>",
     "DEMO.DISKS", [{"System_Name": "alpha:DM"}, {"System_Name": "beta:DM"}]),
    ("default target *ALL reaches every managing server",
     "<object>Disk</object><attribute>System_Name</attribute><afilter>Mount_Point;EQ;/</afilter>",
     "DEMO.DISKS", [{"System_Name": n} for n in
                    ("alpha:DM", "beta:DM", "gamma:DM", "omega:DM", "delta:DM")]),
    ("history with Write_Time",
     "<object>Disk</object><attribute>Write_Time</attribute><attribute>Free_Space_MB</attribute>"
     "<history>Y</history><afilter>System_Name;EQ;beta:DM</afilter>"
     "<afilter>Mount_Point;EQ;/var</afilter>",
     "DEMO.DISKS", [{"Write_Time": "1261222100000000", "Free_Space_MB": "6656"},
                    {"Write_Time": "1261222110000000", "Free_Space_MB": "5120"}]),
]


@pytest.mark.parametrize("name,body,table,rows", GETS, ids=[g[0] for g in GETS])
def test_qx_get(server, name, body, table, rows):
    r = server.soap("<QX_Get>%s</QX_Get>" % body)
    assert r.fault() is None, r.text
    tables = r.tables()
    assert [t["name"] for t in tables] == [table]
    assert tables[0]["rows"] == rows
    if "Space Used" in body:
        assert b'<SpaceUsed dt="number">93</SpaceUsed>' in r.body


def test_qx_get_parse_results_unfolds_alert_data(server):
    name = unique("E2E_Parse")
    r = server.soap("<QX_Alert>%s<source>p:DM</source><data><Disk.Mount_Point>/var"
                    "</Disk.Mount_Point><Disk.Free_Space_MB>95</Disk.Free_Space_MB></data>"
                    "</QX_Alert>" % element("name", name))
    assert r.fault() is None, r.text
    stored = status_rows(server, name)
    assert [s["RESULTS"] for s in stored] == [
        '*PREDICATE=SYSTEM.PARMA("SITNAME", "%s", %d);DISKS.MOUNTPT=/var;DISKS.FREEMB=95~'
        % (name, len(name))]
    r = server.soap("<QX_Get><object>Situation_Status_History</object>"
                    "<attribute>SITNAME</attribute><attribute>RESULTS</attribute>"
                    "<results>parse</results>%s</QX_Get>"
                    % element("afilter", "SITNAME;EQ;" + name))
    assert r.fault() is None, r.text
    results = [e for e in r.xml.iter() if isinstance(e.tag, str) and e.tag.endswith("RESULTS")]
    assert len(results) == 1
    inner = r.text[r.text.index("<RESULTS>"):r.text.index("</RESULTS>")]
    assert inner == ('<RESULTS><PREDICATE>SYSTEM.PARMA(&quot;SITNAME&quot;, &quot;%s&quot;, %d)'
                     '</PREDICATE>\n<TABLE name="DEMO.DISKS">\n<OBJECT>Disk</OBJECT>\n<DATA>\n'
                     '<ROW>\n<Mount_Point>/var</Mount_Point><Free_Space_MB>95</Free_Space_MB>'
                     '</ROW>\n</DATA>\n</TABLE>\n' % (name, len(name)))


def test_qx_sql(server):
    r = server.soap("<QX_SQL><sql>SELECT NODE, THRUNODE FROM Q9SRV.TNODESTS "
                    "WHERE THRUNODE = \"REMOTE_WEST\" AND NODE &lt;&gt; \"REMOTE_WEST\"</sql></QX_SQL>")
    assert r.fault() is None, r.text
    assert r.tables()[0]["name"] == "Q9SRV.TNODESTS"
    assert r.rows() == [{"NODE": "gamma:DM", "THRUNODE": "REMOTE_WEST"},
                        {"NODE": "omega:DM", "THRUNODE": "REMOTE_WEST"}]


def test_status_methods_write_history_rows(server):
    """Alert, acknowledge with expire, resurface and reset of one event, read back in order."""
    name = unique("E2E_Status")
    ident = element("name", name) + "<source>e2e:DM</source><item>disk /var</item>"
    steps = [
        ("QX_Alert", "<type>pure</type><data>raised by e2e</data>"),
        ("QX_Acknowledge", "<expire>30</expire><data>looking at it</data>"),
        ("QX_Resurface", ""),
        ("QX_Alert", "<type>pure</type>"),
        ("QX_Reset", ""),
    ]
    for method, extra in steps:
        r = server.soap("<%s>%s%s</%s>" % (method, ident, extra, method))
        assert r.fault() is None, r.text
        assert r.tables()[0]["name"] == "Q9SRV.TSITSTSH"
    rows = status_rows(server, name)
    assert [(x["DELTASTAT"], x["TYPE"]) for x in rows] == [
        ("Y", "1"), ("A", "1"), ("E", "1"), ("Y", "1"), ("N", "1")]
    for x in rows:
        assert (x["ORIGINNODE"], x["ATOMIZE"], x["NODE"]) == ("e2e:DM", "disk /var", "HUB_OPEN")
        assert len(x["LCLTMSTMP"]) == 16 and x["LCLTMSTMP"].startswith("1")
    assert rows[0]["RESULTS"] == "USR=127.0.0.1;DATA=raised by e2e~"
    ack = rows[1]["RESULTS"]
    assert ack.startswith("USR=127.0.0.1;IUS=127.0.0.1;GTM=") and ";EXP=30;TXT=looking at it;~" \
        in ack, ack
    assert rows[1]["GBLTMSTMP"] == "30"
    assert rows[2]["RESULTS"] == "USR=127.0.0.1~"
    assert rows[3]["RESULTS"] == "USR=127.0.0.1;DATA=No data was provided~"
    # Nothing is raised any more: a reset and an acknowledgement find nothing to change.
    for method in ("QX_Reset", "QX_Acknowledge"):
        r = server.soap("<%s>%s</%s>" % (method, ident, method))
        assert r.fault() is None, r.text
    assert len(status_rows(server, name)) == 5


def test_alert_checks_and_credentials_on_validating_hub(server):
    name = unique("E2E_Secure")
    cases = [
        ("<QX_Alert>%s</QX_Alert>" % element("name", name),
         "Missing Userid or Password for TRV validation."),
        ("<QX_Alert>%s<userid>alice</userid><password>%s</password></QX_Alert>"
         % (element("name", name), USERS["alice"]),
         "Invalid or missing source name for QX_Alert."),
        ("<QX_Alert><source>s:DM</source><userid>alice</userid><password>%s</password></QX_Alert>"
         % USERS["alice"], "Invalid or missing object name."),
        ("<QX_Alert>%s<source>s:DM</source><userid>alice</userid><password>wrong</password>"
         "</QX_Alert>" % element("name", name), "TRV logon validation failed."),
    ]
    server.expect_trace("Must specify (a Userid|an source|an object name)")
    server.expect_trace("Logon refused for user 'alice'|Create Path Error")
    for body, message in cases:
        r = server.soap(body, service="secure")
        assert r.status == 200
        fault = r.fault()
        assert fault is not None and fault[:2] == ("SOAP-ENV:Client", message), r.text
    assert "wrong" not in server.read(server.trace)
    r = server.soap("<QX_Alert>%s<source>s:DM</source><userid>alice</userid><password>%s"
                    "</password></QX_Alert>" % (element("name", name), USERS["alice"]),
                    service="secure")
    assert r.fault() is None, r.text
    rows = hub_rows(server.hubs, "secure", "SELECT RESULTS, NODE FROM Q9SRV.TSITSTSH "
                    "WHERE SITNAME = '%s'" % name)
    assert rows == [{"RESULTS": "USR=alice;DATA=No data was provided~", "NODE": "HUB_SECURE"}]


def test_activation_methods_record_situation_state(server):
    cases = [("QX_Activate", "<source>beta:DM</source>", "beta:DM", "STARTED"),
             ("QX_Deactivate", "", "HUB_OPEN", "STOPPED")]
    for method, extra, node, state in cases:
        r = server.soap("<%s><name>DEMO_Zombie_Process</name><type>Situation</type>%s</%s>"
                        % (method, extra, method))
        assert r.fault() is None, r.text
        assert r.rows() == [{"RC": "0"}]
        rows = hub_rows(server.hubs, "open", "SELECT STATE, OBJCLASS, LSTUSRPRF FROM "
                        "ZWB.SITSTATE WHERE SITNAME = 'DEMO_Zombie_Process' AND NODE = '%s'"
                        % node)
        assert rows == [{"STATE": state, "OBJCLASS": "5140", "LSTUSRPRF": "127.0.0.1"}]
    r = server.soap("<QX_Activate><name>DEMO_Zombie_Process</name></QX_Activate>")
    server.expect_trace("Must specify an object type")
    assert r.fault()[1] == "Invalid or missing object name."


def test_wto_and_thresholds_commands_read_back_from_action_tables(server):
    r = server.soap("<QX_WTO><data>hello e2e</data><category>E2E</category></QX_WTO>")
    assert r.fault() is None, r.text
    assert r.tables()[0]["name"] == "Q9SRV.CLACTLCL"
    assert r.rows() == [{"ACTSECURE": "127.0.0.1",
                         "CLCMD": "message:severity= ;Category=E2E;message=hello e2e",
                         "RETCODE": "0"}]
    long_name = "DEMO_Disk_Full_" + "x" * 25
    r = server.soap("<QX_Thresholds>%s<target>beta:DM</target>"
                    "<keyname>Disk.Mount_Point</keyname><keyvalue>/var</keyvalue>"
                    "<thresholdname>Disk.Space Used %%</thresholdname>"
                    "<thresholdvalue>95</thresholdvalue><thresholddefault>90</thresholddefault>"
                    "</QX_Thresholds>" % element("name", long_name))
    assert r.fault() is None, r.text
    assert r.tables()[0]["name"] == "Q9SRV.CLACTRMT"
    assert r.rows() == [{
        "ACTSECURE": "127.0.0.1",
        "CLCMD": 'thresh:<?xml version="1.0"?><overrides><situation name="%s">'
                 '<key column="MOUNTPT" value="/var"><threshold column="PCTUSED">95</threshold>'
                 '</key><default><threshold column="PCTUSED">90</threshold></default>'
                 '</situation></overrides>' % long_name[:32],
        "RETCODE": "0"}]
    server.expect_trace("QX Thresholds method Error")
    r = server.soap("<QX_Thresholds><name>X</name><thresholdname>Disk.Mount_Point"
                    "</thresholdname><thresholdvalue>1</thresholdvalue></QX_Thresholds>")
    assert r.fault()[1] == "Must specify a target with QX Thresholds method"
    r = server.soap("<QX_WTO><severity>1</severity></QX_WTO>")
    assert r.fault()[1] == "Must specify data for QX WTO method"


def test_persisted_get_resumed_twice_then_expired(make_server):
    s = make_server("expiry", env={"ZWB_REQUEST_EXPIRY": "2", "ZWB_SCOUT_PERIOD": "1"})
    body = ("<object>CPU</object><attribute>System_Name</attribute>"
            "<afilter>CPU_ID;EQ;-1</afilter>")
    r = s.soap('<QX_Get persist="yes">%s</QX_Get>' % body)
    assert r.fault() is None, r.text
    first = r.tables()[0]
    handle = first["handle"]
    assert handle and handle.isdigit(), r.text
    assert ('<TABLE name="DEMO.CPU" handle="%s">\n<OBJECT>CPU</OBJECT>\n' % handle) in r.text
    assert [x["System_Name"] for x in first["rows"]] == [
        "alpha:DM", "beta:DM", "gamma:DM", "omega:DM", "delta:DM"]
    for _ in range(2):
        r = s.soap('<QX_Get handle="%s">%s</QX_Get>' % (handle, body))
        assert r.fault() is None, r.text
        assert r.tables()[0]["handle"] == handle, r.text
    time.sleep(4)
    r = s.soap('<QX_Get handle="%s">%s</QX_Get>' % (handle, body))
    assert r.fault() is None, r.text
    assert r.tables()[0]["handle"] is None, "expired handle still answered: " + r.text
    assert len(r.rows()) == 5
    s.stop()


def test_events_action(server):
    r = server.soap("<QX_Get><object>Situation_Status_Current</object><action>events</action>"
                    "</QX_Get>")
    assert r.fault() is None, r.text
    body = r.text[r.text.index("<DATA>"):r.text.index("</DATA>") + 7]
    assert body.startswith(
        "<DATA>\n<Situation name='DEMO_Disk_Full' atom='/var' gbltime='1261222100000000' "
        "lcltime='1261222100000000' origin='beta:DM' node='HUB_OPEN' deltastat='Y'>"
        "<MO name='DEMO_Disk_Full_MO' state='ACTIVE' /></Situation>"), body
    # The reset event on alpha is left out; gamma's acknowledged one names both templates'
    # objects that list gamma.
    assert "origin='alpha:DM'" not in body
    assert ("origin='gamma:DM' node='HUB_OPEN' deltastat='A'>"
            "<MO name='DEMO_High_CPU_MO' state='ACTIVE' /></Situation>") in body


FAULTS = [
    ("invalid hub alias", "websql",
     "<QX_Get><object>Disk</object><hub>nohub</hub></QX_Get>",
     "Invalid Hub Alias.", None, None),
    ("missing method", "websql", "<QX_get><object>Disk</object></QX_get>",
     "Invalid or missing QX method in string.", None, "Must specify a valid QX method"),
    ("missing credentials", "secure", "<QX_Get><object>Disk</object></QX_Get>",
     "Missing Userid or Password for TRV validation.", None, "Must specify a Userid"),
    ("wrong password", "secure",
     "<QX_Get><object>Disk</object><userid>bob</userid><password>nope</password></QX_Get>",
     "TRV logon validation failed.", "bob", "Logon refused|Create Path Error"),
    ("unknown object", "websql", "<QX_Get><object>Nope</object><attribute>X</attribute></QX_Get>",
     'QX_Get object "Nope" Not Found.', None, "Not Found"),
    ("unknown attribute", "websql",
     "<QX_Get><object>Disk</object><attribute>Space Free %</attribute></QX_Get>",
     'QX_Get attribute "Space Free %" Not Found.', None, "Not Found"),
    ("unknown column", "websql",
     "<QX_Get><table>DEMO.DISKS</table><column>NOPE</column></QX_Get>",
     'QX_Get column "NOPE" Not Found.', None, "Not Found"),
    ("unknown filter attribute", "websql",
     "<QX_Get><object>Disk</object><afilter>Nope;EQ;1</afilter></QX_Get>",
     'QX_Get filter attribute "Nope" Not Found.', None, "Not Found"),
    ("action update refused", "websql",
     "<QX_Get><object>Disk</object><action>update</action></QX_Get>",
     "Invalid or missing action in query string.", None, "Must specify a valid action"),
    ("malformed XML", "websql", "<QX_Get><object>Disk</QX_Get>",
     "XML parse error", "mismatched tag", "mismatched tag|xmlParserStatus"),
]


@pytest.mark.parametrize("name,service,body,message,detail,trace", FAULTS,
                         ids=[f[0] for f in FAULTS])
def test_faults(server, name, service, body, message, detail, trace):
    if trace:
        server.expect_trace(trace)
    r = server.soap(body, service=service)
    assert r.status == 200
    fault = r.fault()
    assert fault is not None, r.text
    assert fault[0] == "SOAP-ENV:Client"
    assert fault[1] == message
    if detail:
        assert detail in (fault[2] or ""), r.text
    assert "<SOAP-CHK:Success" not in r.text


def test_body_without_envelope_and_empty_body(server):
    r = server.soap("<QX_Get><object>CPU</object><attribute>CPU_ID</attribute>"
                    "<afilter>System_Name;EQ;beta:DM</afilter></QX_Get>", raw=True)
    assert r.fault() is None, r.text
    assert [x["CPU_ID"] for x in r.rows()] == ["Aggregate", "0", "1"]
    server.expect_trace("Must specify a valid QX method")
    r = server.post("/websql/soap", "")
    assert r.status == 200 and r.fault() is not None, r.text


def console_samples():
    """The sample requests the SOAP console offers, read from its page."""
    with open(os.path.join(SOURCE_DIR, "www", "zwbhsoap.htm"), encoding="utf-8") as f:
        page = f.read()
    block = re.search(r"const samples = (\{.*?\n\});", page, re.S).group(1)
    return json.loads(block)


@pytest.mark.parametrize("name", sorted(console_samples()))
def test_console_samples_answer_without_fault(server, name):
    r = server.soap(console_samples()[name])
    assert r.status == 200
    assert r.fault() is None, r.text
