"""A real browser: headless Chromium renders result documents through zwbresult.xsl, sends a
QX_Get from the SOAP console page, logs in through login.htm, adds and removes a hub on the
hub admin page, and opens a page of another site that tries to write through the server. One
screenshot per page is kept in the artefacts directory."""

import base64
import functools
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request

import pytest
from lxml import html

from conftest import USERS, free_port, hub_rows

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

pytestmark = pytest.mark.skipif(not os.access(CHROMIUM, os.X_OK), reason="no chromium")


def browser_args(profile):
    args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-dev-shm-usage", "--window-size=1280,900", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    return args


def chromium(args, timeout=90):
    profile = tempfile.mkdtemp(prefix="e2e-chromium-")
    try:
        return subprocess.run([CHROMIUM] + browser_args(profile) + args, capture_output=True,
                              text=True, timeout=timeout)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class WebDriver:
    """The few WebDriver commands the tests need, spoken to chromedriver over HTTP."""

    def __init__(self):
        self.port = free_port()
        self.profile = tempfile.mkdtemp(prefix="e2e-webdriver-")
        self.proc = subprocess.Popen([CHROMEDRIVER, "--port=%d" % self.port],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while True:
            try:
                self.call("GET", "/status")
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM, "args": browser_args(self.profile)}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data,
                                     method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())["value"]

    def cmd(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

    def go(self, url):
        self.cmd("POST", "/url", {"url": url})

    def run(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def find(self, css):
        found = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return list(found.values())[0]

    def click(self, css):
        self.cmd("POST", "/element/%s/click" % self.find(css), {})

    def type(self, css, text):
        self.cmd("POST", "/element/%s/value" % self.find(css), {"text": text})

    def wait(self, script, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = self.run(script)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("browser wait timed out: " + script)

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.cmd("GET", "/screenshot")))

    def close(self):
        try:
            self.call("DELETE", "/session/%s" % self.session)
        finally:
            self.proc.terminate()
            self.proc.wait(timeout=30)
            shutil.rmtree(self.profile, ignore_errors=True)


@pytest.fixture(scope="module")
def driver():
    if not os.access(CHROMEDRIVER, os.X_OK):
        pytest.skip("no chromedriver")
    d = WebDriver()
    yield d
    d.close()


def test_result_document_rendered_with_style_sheet(server, artefacts):
    url = server.url("/websql/?action=start&table=DEMO.DISKS&column=ORIGINNODE&column=MOUNTPT"
                     "&column=PCTUSED&filter=PCTUSED;GE;80&xsl=zwbresult.xsl")
    r = chromium(["--dump-dom", url])
    assert r.returncode == 0, r.stderr[-2000:]
    page = html.fromstring(r.stdout)
    assert page.findtext(".//h2[@class='name']") == "DEMO.DISKS"
    assert page.findtext(".//p[@class='object']") == "Disk"
    parms = [(tr.findtext("th"), tr.findtext("td")) for tr in page.iter("tr")
             if tr.getparent() is not None and "parms" in (tr.getparent().get("class") or "") +
             (tr.getparent().getparent().get("class") or "")]
    assert ("table", "DEMO.DISKS") in parms and ("xsl", "zwbresult.xsl") in parms, parms
    table = page.find(".//table[@class='rows']")
    # A browser asks for HTML, so the server has applied the style sheet: display names head
    # the columns, with the attribute names as their titles.
    assert [th.text for th in table.iter("th")] == ["System Name", "Mount Point", "SpaceUsed"]
    assert [th.get("title") for th in table.iter("th")] == [
        "System_Name", "Mount_Point", "SpaceUsed"]
    cells = [[td.text_content() for td in tr.iter("td")] for tr in table.find("tbody")]
    assert cells == [["beta:DM", "/var", "93"], ["gamma:DM", "/", "81"],
                     ["delta:DM", "/home", "97"]]
    r = chromium(["--screenshot=" + os.path.join(artefacts, "result-document.png"), url])
    assert r.returncode == 0, r.stderr[-2000:]


def test_page_rendered_by_the_server(server, artefacts):
    url = server.url("/websql/?action=start&table=DEMO.CPU&filter=ORIGINNODE;EQ;beta:DM"
                     "&format=html")
    r = chromium(["--dump-dom", url])
    assert r.returncode == 0, r.stderr[-2000:]
    page = html.fromstring(r.stdout)
    assert "XSLT" not in page.text_content()
    table = page.find(".//table[@class='rows']")
    heads = [th.text for th in table.iter("th")]
    assert heads[:3] == ["System Name", "Timestamp", "CPU ID"], heads
    rows = [[td.text_content().strip() for td in tr.iter("td")] for tr in table.find("tbody")]
    assert [row[0] for row in rows] == ["beta:DM"] * 3
    assert rows[0][1] == "1261222120000000 2026-12-22 12:00:00" and rows[0][2] == "Aggregate"
    numbers = [td.get("class") for td in table.find("tbody")[0].iter("td")]
    assert numbers[2] is None and numbers[3] == "num", numbers
    parms = dict((tr.findtext("th"), tr.findtext("td"))
                 for tr in page.find(".//table[@class='parms']").iter("tr"))
    assert parms["filter"] == "ORIGINNODE;EQ;beta:DM" and "format" not in parms
    r = chromium(["--screenshot=" + os.path.join(artefacts, "server-page.png"), url])
    assert r.returncode == 0, r.stderr[-2000:]


def test_style_sheet_shows_title_column_and_no_rows(server):
    url = server.url("/websql/?action=start&table=SYSTEM.SYSTABLES&column=APPL_NAME"
                     "&column=TABL_NAME&filter=TABL_NAME;EQ;TNODESTS&xsl=zwbresult.xsl")
    page = html.fromstring(chromium(["--dump-dom", url]).stdout)
    table = page.find(".//table[@class='rows']")
    assert table is not None, html.tostring(page)
    heads = [th.text for th in table.iter("th")]
    assert heads[-1] == "Title", heads
    assert [tr.findall("td")[-1].text for tr in table.find("tbody")] == ["Node_Status"]
    url = server.url("/websql/?action=start&table=DEMO.CPU&filter=IDLEPCT;LT;0"
                     "&xsl=zwbresult.xsl")
    page = html.fromstring(chromium(["--dump-dom", url]).stdout)
    assert page.findtext(".//p[@class='empty']") == "No rows."


def test_soap_console_sends_a_get(server, driver, artefacts):
    driver.go(server.url("/websql/zwbhsoap.htm"))
    driver.wait("return document.getElementById('sample').options.length > 0")
    driver.run("document.getElementById('request').value = arguments[0];",
               "<QX_Get>\n  <object>Disk</object>\n  <attribute>Mount_Point</attribute>\n"
               "  <afilter>System_Name;EQ;omega:DM</afilter>\n</QX_Get>")
    driver.click("#send")
    status = driver.wait("var s = document.getElementById('status').textContent;"
                         "return s && s !== 'sending...' ? s : null;")
    assert status.startswith("HTTP 200"), status
    reply = driver.run("return document.getElementById('reply').textContent;")
    assert '<TABLE name="DEMO.DISKS">' in reply
    assert [line.strip() for line in reply.splitlines() if "Mount_Point" in line] == [
        "<Mount_Point>/</Mount_Point>", "<Mount_Point>/var</Mount_Point>",
        "<Mount_Point>/home</Mount_Point>"]
    # The toggle shows the ROW elements of the reply as a table.
    driver.click("#astable")
    cells = driver.wait("var t = document.querySelector('#replytable table.rows');"
                        "return t ? [...t.querySelectorAll('th, td')].map(c => c.textContent)"
                        " : null;")
    assert cells == ["Mount_Point", "/", "/var", "/home"], cells
    driver.screenshot(os.path.join(artefacts, "soap-console.png"))


def test_login_page(server, driver, artefacts):
    server.expect_trace("Logon refused for user 'alice'|Create Path Error|Login of alice failed")
    driver.go(server.url("/secure/login.htm"))
    driver.type("#userid", "alice")
    driver.type("#password", USERS["alice"])
    driver.screenshot(os.path.join(artefacts, "login.png"))
    driver.click("input[type=submit]")
    title = driver.wait("return document.readyState === 'complete' && "
                        "document.title === 'SOAP console' ? document.title : null;")
    assert title == "SOAP console"
    assert "action=login" in driver.run("return location.href;")

    driver.go(server.url("/secure/login.htm"))
    driver.type("#userid", "alice")
    driver.type("#password", "not-it")
    driver.click("input[type=submit]")
    text = driver.wait("return document.body && document.body.innerText.indexOf('Error 401') "
                       ">= 0 ? document.body.innerText : null;")
    assert "Invalid user ID or password." in text
    driver.screenshot(os.path.join(artefacts, "login-refused.png"))
    # The page sends the browser back to the login page after two seconds.
    driver.wait("return document.title === 'Log in';", timeout=15)


def test_style_sheet_renders_faults_and_unfolded_results(server):
    """The same style sheet applied (by libxslt) to SOAP replies: a fault, and a RESULTS
    column unfolded into its own table."""
    from lxml import etree

    with open(os.path.join(server.www, "zwbresult.xsl"), "rb") as f:
        transform = etree.XSLT(etree.fromstring(f.read()))
    server.expect_trace("Not Found")
    fault = server.soap("<QX_Get><object>Disk</object><attribute>Nope</attribute></QX_Get>")
    page = html.fromstring(str(transform(fault.xml)))
    assert page.findtext(".//p[@class='faultstring']") == 'QX_Get attribute "Nope" Not Found.'
    assert page.findtext(".//p[@class='faultcode']") == "SOAP-ENV:Client"

    r = server.soap("<QX_Get><object>Situation_Status_History</object>"
                    "<attribute>SITNAME</attribute><attribute>RESULTS</attribute>"
                    "<results>parse</results><afilter>SITNAME;EQ;DEMO_Disk_Full</afilter>"
                    "<afilter>ORIGINNODE;EQ;beta:DM</afilter></QX_Get>")
    page = html.fromstring(str(transform(r.xml)))
    outer = page.find(".//table[@class='rows']")
    assert [th.text for th in outer.find("thead").iter("th")] == ["SITNAME", "RESULTS"]
    cells = outer.find("tbody").find("tr").findall("td")
    assert cells[0].text == "DEMO_Disk_Full"
    inner = cells[1].find(".//table[@class='rows']")
    assert cells[1].findtext(".//h2[@class='name']") == "DEMO.DISKS"
    assert [th.text for th in inner.iter("th")] == ["Mount Point", "SpaceUsed"]
    assert [td.text for td in inner.iter("td")] == ["/var", "93"]


def test_hub_admin_page_adds_and_removes_a_hub(make_server, driver, artefacts):
    s = make_server("hubadmin")
    driver.go(s.url("/websql/hubadmin.htm"))
    driver.wait("return document.querySelectorAll('#hubrows input').length === 2")
    driver.type("#trvname", "ip:open")
    driver.type("#servicename", "browserhub")
    driver.type("#aliasname", "browserhub")
    driver.click("input[value='Add hub']")
    driver.wait("return document.querySelectorAll('#hubrows input').length === 3")
    assert "<Alias>browserhub</Alias>" in hub_list_text(s)
    driver.screenshot(os.path.join(artefacts, "hubadmin-added.png"))
    driver.run("document.querySelectorAll('#hubrows input')[2].checked = true;")
    driver.click("input[value='Remove selected']")
    driver.wait("return document.querySelectorAll('#hubrows input').length === 2")
    assert "browserhub" not in hub_list_text(s)
    s.stop()


def hub_list_text(s):
    with open(os.path.join(s.www, "zwbxhubs.xml")) as f:
        return f.read()


ATTACK_PAGE = """<!DOCTYPE html>
<html><head><title>Another site</title></head><body>
<h1>A page of another site</h1>
<img src="{target}/websql/hubadmin.htm?action=addhub&trvname=ip:open&servicename=evil&aliasname=evil">
<img src="{target}/websql/hubadmin.htm?action=delhub&DelHubList=%231">
<img src="{target}/websql/?action=start&table=Q9SRV.TNODELST&sql=DELETE%20FROM%20Q9SRV.TSITSTSH">
<iframe name="sink1"></iframe><iframe name="sink2"></iframe>
<form id="sql" method="post" enctype="text/plain" action="{target}/websql/soap" target="sink1">
<input type="hidden" name='<QX_SQL><sql>INSERT INTO Q9SRV.TSITSTSH (SITNAME, DELTASTAT) VALUES ("Cross_Site", "Y")</sql></QX_SQL><!--' value="-->">
</form>
<form id="export" method="post" enctype="text/plain" action="{target}/websql/soap" target="sink2">
<input type="hidden" name='<QX_Export><filename>crosssite.xml</filename><request><QX_Get><object>Disk</object></QX_Get></request></QX_Export><!--' value="-->">
</form>
<script>
document.getElementById("sql").submit();
document.getElementById("export").submit();
</script>
</body></html>
"""


def files_under(root):
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith((".log", ".txt", "-shm", "-wal")):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


def test_page_of_another_site_cannot_write(make_server, driver, artefacts):
    s = make_server("crosssite")
    s.expect_trace("Cross-site request refused")
    site = tempfile.mkdtemp(prefix="e2e-other-site-")
    with open(os.path.join(site, "attack.htm"), "w") as f:
        f.write(ATTACK_PAGE.format(target="http://127.0.0.1:%d" % s.port))
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=site)
    handler.log_message = lambda *a: None
    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    before = files_under(s.root)
    try:
        driver.go("http://127.0.0.1:%d/attack.htm" % other.server_address[1])
        access = os.path.join(s.root, "access.log")
        deadline = time.time() + 30
        refused = []
        while time.time() < deadline and len(refused) < 5:
            with open(access) as f:
                refused = [line for line in f if " 403 " in line]
            time.sleep(0.1)
        assert len(refused) == 5, refused
        driver.screenshot(os.path.join(artefacts, "cross-site-page.png"))
    finally:
        other.shutdown()
        other.server_close()
        shutil.rmtree(site, ignore_errors=True)
    with open(access) as f:
        answered = [line.rstrip("\n").split(" ") for line in f]
    # stamp client method path query status bytes milliseconds
    assert all(fields[5] == "403" for fields in answered
               if fields[2] == "POST" or "action=" in fields[4]), answered
    assert files_under(s.root) == before
    assert hub_rows(s.hubs, "open", "SELECT SITNAME FROM Q9SRV.TSITSTSH WHERE SITNAME = "
                    '"Cross_Site"') == []
    assert len(hub_rows(s.hubs, "open", "SELECT SITNAME FROM Q9SRV.TSITSTSH")) > 0
    s.stop()
