"""Compound requests against loopback peers: a second server for QX_Redirect, an SMTP server
for QX_EMail, the file directory and the hub store's history table for QX_Export, and stored
requests for QX_Execute."""

import email
import email.policy
import os
import socket
import sqlite3
import threading
import time

import pytest

from conftest import envelope, free_port

GET_CPU = ("<QX_Get><object>CPU</object><attribute>CPU_ID</attribute>"
           "<afilter>System_Name;EQ;beta:DM</afilter></QX_Get>")
CPU_ROWS = ('<TABLE name="DEMO.CPU">\n<OBJECT>CPU</OBJECT>\n<DATA>\n'
            '<ROW>\n<CPU_ID dt="number">Aggregate</CPU_ID>\n</ROW>\n'
            '<ROW>\n<CPU_ID dt="number">0</CPU_ID>\n</ROW>\n'
            '<ROW>\n<CPU_ID dt="number">1</CPU_ID>\n</ROW>\n</DATA>\n</TABLE>\n')


def success_body(reply):
    text = reply.text
    start = text.index('xmlns="urn:quorvex-soap:attributes">') + len(
        'xmlns="urn:quorvex-soap:attributes">')
    return text[start:text.rindex("</SOAP-CHK:Success>")]


@pytest.fixture(autouse=True)
def compound_available(server):
    r = server.soap("<QX_Execute></QX_Execute>")
    fault = r.fault()
    if fault and "not available" in (fault[1] or ""):
        pytest.skip("compound requests are not built yet")
    server.expect_trace(".")
    server.check_trace()


@pytest.fixture(scope="module")
def peer(make_server):
    return make_server("peer")


def test_redirect_to_a_peer(server, peer):
    inner = envelope('<QX_SQL><sql>SELECT NODE FROM Q9SRV.TNODESTS WHERE NODE = "REMOTE_EAST"'
                     "</sql></QX_SQL>").split("?>\n", 1)[1]
    endpoint = peer.url("/websql/soap")
    r = server.soap('<QX_Redirect><request endpoint="%s" id="a">%s</request>'
                    '<request endpoint="%s">%s</request></QX_Redirect>'
                    % (endpoint, inner, endpoint, inner))
    assert r.fault() is None, r.text
    part = ('<SOAP-CHK:Success xmlns:SOAP-CHK = "http://soapcheck.quorvex/" '
            'xmlns="urn:quorvex-soap:attributes"><TABLE name="Q9SRV.TNODESTS">\n'
            '<OBJECT>Node_Status</OBJECT>\n<DATA>\n<ROW>\n<NODE>REMOTE_EAST</NODE>\n</ROW>\n'
            '</DATA>\n</TABLE>\n</SOAP-CHK:Success>')
    assert success_body(r) == part + part
    assert peer.read(os.path.join(peer.root, "access.log")).count("POST ") >= 2

    server.check_trace()
    server.expect_trace("own listener|Route|redirect|SoapRequest|connect")
    # A port held bound without a listener refuses connections, and no other server can take
    # it meanwhile.
    refusing = socket.socket()
    refusing.bind(("127.0.0.1", 0))
    cases = [
        ('<QX_Redirect><request>%s</request><request endpoint="%s">%s</request></QX_Redirect>'
         % (inner, endpoint, inner), "No endpoint attribute specified for QX_Redirect request."),
        ('<QX_Redirect><request endpoint="%s"><x/></request></QX_Redirect>' % endpoint,
         "Unable to redirect SOAP request - SOAP-ENV:Envelope element missing."),
        ('<QX_Redirect><request endpoint="http://127.0.0.1:%d/websql/soap">%s</request>'
         "</QX_Redirect>" % (refusing.getsockname()[1], inner),
         "Unable to redirect SOAP request."),
        ('<QX_Redirect><request endpoint="%s">%s</request></QX_Redirect>'
         % (server.url("/websql/soap"), inner), "Unable to redirect SOAP request."),
    ]
    with refusing:
        for body, message in cases:
            fault = server.soap(body).fault()
            assert fault is not None and fault[1] == message, body


def test_export_to_file_and_warehouse(server):
    r = server.soap("<QX_Export><filename>e2e_$yymmdd$.xml</filename>"
                    '<request id="cpu">%s</request><request><insert><note>made by e2e</note>'
                    "</insert></request></QX_Export>" % GET_CPU)
    assert r.fault() is None, r.text
    body = success_body(r)
    assert body == '<XML ID="cpu">' + CPU_ROWS + "</XML><note>made by e2e</note>"
    stamp = time.strftime("%y%m%d")
    exported = os.path.join(server.root, "exports", "e2e_%s.xml" % stamp)
    assert not os.path.exists(os.path.join(server.www, "e2e_%s.xml" % stamp))
    with open(exported) as f:
        assert f.read() == body

    r = server.soap("<QX_Export><warehouse/><userid>e2e</userid><request>%s</request>"
                    "</QX_Export>" % GET_CPU)
    assert r.fault() is None, r.text
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(server.hubs, "open.db"), uri=True)
    try:
        rows = db.execute("SELECT USERID, WRITETIME, XMLDATA FROM SNAPSHOT").fetchall()
    finally:
        db.close()
    assert [r[2] for r in rows] == [CPU_ROWS]
    assert len(rows[0][1].strip()) == 16

    server.check_trace()  # the successful runs above left no error trace
    server.expect_trace(".")
    r = server.soap("<QX_Export><filename>bad_$mmdd$.xml</filename><request>%s</request>"
                    "</QX_Export>" % GET_CPU)
    assert r.fault()[1:] == ("Invalid export filename date/time stamp variable.",
                             "bad_$mmdd$.xml")
    r = server.soap("<QX_Export><request>%s</request></QX_Export>" % GET_CPU)
    assert r.fault()[1] == "Unable to start request (6)"


@pytest.fixture
def smtp():
    from aiosmtpd.controller import Controller

    class Handler:
        def __init__(self):
            self.messages = []
            self.event = threading.Event()

        async def handle_DATA(self, server, session, envelope):
            self.messages.append((envelope.mail_from, envelope.rcpt_tos, envelope.content))
            self.event.set()
            return "250 OK"

    handler = Handler()
    controller = Controller(handler, hostname="127.0.0.1", port=free_port())
    controller.start()
    yield controller, handler
    controller.stop()


def test_email_to_a_loopback_smtp_server(server, smtp):
    controller, handler = smtp
    r = server.soap("<QX_EMail><server>127.0.0.1:%d</server><sender>websql@example.org</sender>"
                    "<receiver>ops@example.org</receiver><subject>CPU of beta</subject>"
                    "<message>see attachment</message><attachmenttitle>cpu.xml</attachmenttitle>"
                    "<request>%s</request><request>%s</request></QX_EMail>"
                    % (controller.port, GET_CPU, GET_CPU))
    assert r.fault() is None, r.text
    note = "<MESSAGE>see attachment</MESSAGE>\n"
    assert success_body(r) == (note + CPU_ROWS) * 2
    assert handler.event.wait(30)
    mail_from, rcpt, content = handler.messages[0]
    assert (mail_from, rcpt) == ("websql@example.org", ["ops@example.org"])
    msg = email.message_from_bytes(content, policy=email.policy.default)
    assert msg["Subject"] == "CPU of beta"
    parts = {p.get_filename(): p for p in msg.iter_attachments()}
    attached = parts["cpu.xml"].get_content()
    if isinstance(attached, bytes):
        attached = attached.decode("utf-8")
    assert attached.replace("\r\n", "\n") == (note + CPU_ROWS) * 2

    server.check_trace()  # the successful runs above left no error trace
    server.expect_trace(".")
    r = server.soap("<QX_EMail><request>%s</request></QX_EMail>" % GET_CPU)
    assert r.fault()[1] == "Email server name/address missing."
    r = server.soap("<QX_EMail><server>127.0.0.1:%d</server><sender>a@b</sender>"
                    "<receiver>c@d</receiver><request>%s</request></QX_EMail>"
                    % (free_port(), GET_CPU))
    assert r.fault()[1] == "Unable to email data."


def test_execute_stored_requests(server):
    with open(os.path.join(server.www, "e2e_stored.xml"), "w") as f:
        f.write(envelope(GET_CPU))
    with open(os.path.join(server.www, "e2e_nested.xml"), "w") as f:
        f.write(envelope('<QX_Export><filename>e2e_nested_out.xml</filename><request id="n">'
                         "<execute>e2e_stored.xml</execute></request></QX_Export>"))
    posted = server.soap(GET_CPU)
    r = server.soap("<QX_Execute><filename>e2e_stored.xml</filename></QX_Execute>")
    assert r.fault() is None, r.text
    assert success_body(r) == success_body(posted) == CPU_ROWS
    r = server.soap("<QX_Execute><filename>e2e_nested.xml</filename></QX_Execute>")
    assert r.fault() is None, r.text
    assert success_body(r) == '<XML ID="n">' + CPU_ROWS + "</XML>"
    with open(os.path.join(server.root, "exports", "e2e_nested_out.xml")) as f:
        assert f.read() == '<XML ID="n">' + CPU_ROWS + "</XML>"

    server.check_trace()
    server.expect_trace(".")
    cases = [("<QX_Execute></QX_Execute>", "Execute filename tag missing.", None),
             ("<QX_Execute><filename>../stdout.txt</filename></QX_Execute>",
              "Unable to open or read execute file.", "../stdout.txt"),
             ("<QX_Execute><filename>e2e_none.xml</filename></QX_Execute>",
              "Unable to open or read execute file.", "e2e_none.xml")]
    for body, message, detail in cases:
        fault = server.soap(body).fault()
        assert fault is not None and fault[1] == message, body
        if detail:
            assert fault[2] == detail
