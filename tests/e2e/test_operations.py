"""Operating the server: status routes, metrics, a WSDL that points home, start-up that fails
fast, signals, hosted mode and an installed copy run from elsewhere."""

import http.client
import os
import signal
import socket
import subprocess
import time

import pytest
import zeep
from lxml import etree
from prometheus_client.parser import text_string_to_metric_families

from conftest import SANITIZER, USERS, WEBSQL, Server, envelope, free_port, run

GET_DISKS = ("<QX_Get><object>Disk</object><attribute>System_Name</attribute>"
             "<attribute>Mount_Point</attribute><afilter>Space Used %;GE;90</afilter></QX_Get>")


def wait_for(predicate, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def text_of(result):
    return "".join(etree.tostring(e).decode() for e in result._value_1)


def metrics(server):
    r = server.get("/-/metrics")
    assert r.status == 200, r.text
    return {f.name: f for f in text_string_to_metric_families(r.text)}


def sample(families, name, **labels):
    for family in families.values():
        for s in family.samples:
            if s.name == name and all(s.labels.get(k) == v for k, v in labels.items()):
                return s.value
    return None


def test_zeep_calls_the_server_and_hub_its_wsdl_came_from(server):
    # The shared server listens on a free port, never the example 8181; no address override.
    svc = zeep.Client(server.url("/secure/zwbsoap.wsdl")).service
    with pytest.raises(zeep.exceptions.Fault) as fault:
        server.expect_trace("Must specify a Userid")
        svc.QX_SQL(sql="SELECT NODE FROM Q9SRV.TNODELST")
    assert fault.value.message == "Missing Userid or Password for TRV validation."
    result = svc.QX_SQL(sql="SELECT NODE FROM Q9SRV.TNODELST", userid="alice",
                        password=USERS["alice"])
    assert "HUB_SECURE" in text_of(result)
    result = zeep.Client(server.url("/websql/zwbsoap.wsdl")).service.QX_SQL(
        sql="SELECT NODE FROM Q9SRV.TNODELST")
    assert "HUB_OPEN" in text_of(result)

    cases = [({"Host": "example.org:8443"}, "http://example.org:8443/websql/soap"),
             ({"Host": "[::1]:99"}, "http://[::1]:99/websql/soap"),
             ({"Host": 'x"/><evil a="'}, server.url("/websql/soap")),
             ({"Host": "a b"}, server.url("/websql/soap"))]
    for headers, address in cases:
        r = server.get("/websql/zwbsoap.wsdl", headers=headers)
        assert r.status == 200
        assert ('<soap:address location="%s"/>' % address) in r.text, headers


def test_statuses_of_the_file_server(server):
    cases = [("GET", "/websql/nope.htm", 404), ("GET", "/websql/soap", 404),
             ("PUT", "/websql/zwbstyle.css", 405), ("DELETE", "/websql/zwbstyle.css", 405),
             ("GET", "/websql/zwbstyle.css", 200), ("GET", "/-/nothing", 404),
             ("POST", "/-/healthy", 405), ("GET", "/-/healthy", 200)]
    for method, path, status in cases:
        r = server.request(method, path, body="x" if method in ("PUT", "POST") else None)
        assert r.status == status, (method, path, r.text)
    r = server.request("DELETE", "/websql/zwbstyle.css")
    assert r.headers["Allow"] == "GET, HEAD, POST"
    # A SOAP fault keeps its status.
    server.expect_trace("Must specify a valid QX method")
    r = server.soap("<QX_Nothing/>")
    assert r.status == 200 and r.fault() is not None


def test_metrics_count_what_was_sent(make_server):
    s = make_server("metrics")
    sent = {("websql", "soap", "200"): 0, ("websql", "action", "200"): 0,
            ("websql", "file", "200"): 0, ("websql", "file", "404"): 0,
            ("", "none", "405"): 0, ("secure", "soap", "200"): 0}
    for i in range(7):
        assert s.soap(GET_DISKS).fault() is None
        sent[("websql", "soap", "200")] += 1
    for i in range(3):
        s.expect_trace("Must specify a Userid")
        assert s.soap(GET_DISKS, service="secure").fault() is not None
        sent[("secure", "soap", "200")] += 1
    for i in range(4):
        r = s.get("/websql/?action=start&table=DEMO.DISKS&column=MOUNTPT")
        assert r.status == 200
        sent[("websql", "action", "200")] += 1
    for i in range(5):
        assert s.get("/websql/zwbstyle.css").status == 200
        sent[("websql", "file", "200")] += 1
    for i in range(2):
        assert s.get("/websql/missing.htm").status == 404
        sent[("websql", "file", "404")] += 1
    # The HTTP library refuses a method it does not take before choosing a service.
    assert s.request("PUT", "/websql/x.htm", body="x").status == 405
    sent[("", "none", "405")] += 1
    r = s.soap('<QX_Get persist="yes"><object>CPU</object><attribute>System_Name</attribute>'
               '</QX_Get>')
    assert r.tables()[0]["handle"], r.text
    sent[("websql", "soap", "200")] += 1
    assert s.get("/-/healthy").status == 200

    m = metrics(s)
    for (service, family, code), count in sent.items():
        got = sample(m, "websql_http_requests_total", service=service, family=family, code=code)
        assert got == count, (service, family, code, got)
    total = sum(x.value for x in m["websql_http_requests"].samples
                if x.name == "websql_http_requests_total")
    assert total == sum(sent.values()) + 1  # and the health check
    assert sample(m, "websql_http_request_duration_seconds_count") == total
    assert sample(m, "websql_http_request_duration_seconds_bucket", le="+Inf") == total
    assert sample(m, "websql_http_response_bytes_total") > 0
    assert sample(m, "websql_http_connections_open") >= 1
    assert sample(m, "websql_persisted_requests") == 1
    assert sample(m, "websql_statements_total") >= 12
    assert sample(m, "websql_statement_seconds_total") > 0
    assert sample(m, "websql_store_connection_failures_total") == 0
    assert sample(m, "websql_hubs") == 2
    assert sample(m, "websql_build_info", version="0.1.0") == 1
    s.stop()


def test_ready_follows_the_hub_stores(make_server):
    s = make_server("ready")
    assert s.get("/-/ready").status == 200
    store = os.path.join(s.hubs, "secure.db")
    os.rename(store, store + ".away")
    s.expect_trace("Hub store for 'ip:secure' not found")
    r = s.get("/-/ready")
    assert r.status == 503
    assert "hub secure (ip:secure)" in r.text and "hub open" not in r.text, r.text
    assert sample(metrics(s), "websql_store_connection_failures_total") >= 1
    os.rename(store + ".away", store)
    assert s.get("/-/ready").status == 200
    s.stop()


def test_sighup_reopens_the_logs_and_rereads_the_hub_list(make_server):
    s = make_server("hup", env={"ZWB_TRACE": "error,state"})
    s.expect_trace(".")
    access = os.path.join(s.root, "access.log")
    assert s.get("/websql/zwbstyle.css").status == 200
    assert wait_for(lambda: "/websql/zwbstyle.css" in Server.read(access))
    os.rename(access, access + ".1")
    os.rename(s.trace, s.trace + ".1")
    with open(os.path.join(s.www, "zwbxhubs.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<ENTERPRISE>\n'
                "<HUB><TRV_Name>ip:open</TRV_Name><Service_Name>websql</Service_Name>"
                "<Alias>open</Alias></HUB>\n"
                "<HUB><TRV_Name>ip:open</TRV_Name><Service_Name>extra</Service_Name>"
                "<Alias>extra</Alias></HUB>\n</ENTERPRISE>\n")
    s.proc.send_signal(signal.SIGHUP)
    assert wait_for(lambda: "reloaded" in Server.read(s.stderr)), Server.read(s.stderr)
    assert "hub list read" in Server.read(s.stderr)
    assert wait_for(lambda: s.get("/extra/zwbhsoap.htm").status == 200)
    assert s.soap(GET_DISKS, service="extra").fault() is None
    assert s.get("/secure/zwbhsoap.htm").status == 404
    assert s.get("/websql/login.htm").status == 200
    assert wait_for(lambda: "/websql/login.htm" in Server.read(access))
    assert "/websql/zwbstyle.css" not in Server.read(access)
    assert "Hub list reloaded: 1 started, 1 stopped" in Server.read(s.trace)
    s.stop()


def test_hosted_mode_serves_only_the_named_store(stores, tmp_path):
    s = Server(str(tmp_path), stores, hosted=True, store="secure", name="hosted-only")
    del s.env["ZWB_DIRECTORY"]  # the shipped files, as an operator would run it
    s.start()
    creds = "<userid>alice</userid><password>%s</password>" % USERS["alice"]
    assert s.soap(GET_DISKS.replace("</QX_Get>", creds + "</QX_Get>"),
                  service="soap").fault() is None
    assert s.get("/soap/zwbhsoap.htm").status == 200
    assert s.get("/websql/zwbhsoap.htm").status == 404
    assert os.path.exists(os.path.join(s.root, "websql-state", "zwbxhubs-secure.xml"))
    s.stop()


def start_failure(env, cwd):
    full = dict(os.environ)
    full.update({"ZWB_HUB_STORES": os.path.join(cwd, "hubs"), "ZWB_TRACE_FILE":
                 os.path.join(cwd, "trace.log")})
    for name, value in env.items():
        if value is None:
            full.pop(name, None)
        else:
            full[name] = value
    began = time.monotonic()
    r = subprocess.run([WEBSQL, "serve"], capture_output=True, text=True, env=full, cwd=cwd,
                       timeout=60, stdin=subprocess.DEVNULL)
    return r, time.monotonic() - began


def test_startup_failures_exit_at_once_naming_the_setting(tmp_path):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    unreadable = tmp_path / "adir"
    unreadable.mkdir()
    free = "127.0.0.1:%d" % free_port()
    cases = [
        ({"VWP_LISTEN": "127.0.0.1:%d" % port},
         "VWP_LISTEN: cannot listen on 127.0.0.1:%d: Address already in use" % port),
        ({"VWP_LISTEN": "nonsense"}, "VWP_LISTEN: bad listener entry 'nonsense'"),
        ({"VWP_LISTEN": "127.0.0.1:0s", "VWP_TLS_CERT": None, "VWP_TLS_KEY": None},
         "VWP_TLS_CERT: not set, and VWP_LISTEN names a TLS listener"),
        ({"VWP_LISTEN": free, "ZWB_DIRECTORY": ""}, "ZWB_DIRECTORY is empty"),
        ({"VWP_LISTEN": free, "ZWB_DIRECTORY": "/nonexistent/www"},
         "ZWB_DIRECTORY: /nonexistent/www is not a directory"),
        ({"VWP_LISTEN": free, "ZWB_HUB_FILE": str(unreadable)},
         "ZWB_HUB_FILE: cannot read %s" % unreadable),
    ]
    try:
        for env, line in cases:
            r, seconds = start_failure(env, str(tmp_path))
            assert r.returncode == 1, (env, r.stdout, r.stderr)
            assert "websql serve: " + line in r.stderr, (env, r.stderr)
            assert "zwbhsoap.htm" not in r.stdout, r.stdout  # no banner before the failure
            assert not SANITIZER.search(r.stderr), r.stderr
            # The point is that nothing waits: the old failure came after a 5 s pause.
            assert seconds < 4.5, (env, seconds)
    finally:
        busy.close()


def test_banner_names_every_listener_and_the_manager_hears_ready(tmp_path):
    cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
    r = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
             "-out", cert, "-days", "1", "-subj", "/CN=localhost"])
    assert r.returncode == 0, r.stderr
    notify = str(tmp_path / "notify.sock")
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(notify)
    manager.settimeout(60)
    plain, tls = free_port(), free_port()
    root = tmp_path / "root"
    root.mkdir()
    env = dict(os.environ)
    env.update({"VWP_LISTEN": "127.0.0.1:%d,127.0.0.1:%ds" % (plain, tls),
                "VWP_TLS_CERT": cert, "VWP_TLS_KEY": key, "NOTIFY_SOCKET": notify,
                "ZWB_TRACE_FILE": str(root / "trace.log")})
    out = open(root / "stdout.txt", "w")
    proc = subprocess.Popen([WEBSQL, "serve"], stdout=out, stderr=subprocess.PIPE, env=env,
                            cwd=str(root), text=True)
    try:
        assert manager.recv(256) == b"READY=1"
        banner = Server.read(str(root / "stdout.txt"))
        assert "http://127.0.0.1:%d/websql/zwbhsoap.htm" % plain in banner, banner
        assert "https://127.0.0.1:%d/websql/zwbhsoap.htm" % tls in banner, banner
        proc.send_signal(signal.SIGHUP)
        assert manager.recv(256) == b"RELOADING=1"
        assert manager.recv(256) == b"READY=1"
        proc.send_signal(signal.SIGTERM)
        assert manager.recv(256) == b"STOPPING=1"
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        assert not SANITIZER.search(err), err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        out.close()
        manager.close()


def test_installed_copy_runs_from_another_directory(tmp_path):
    build = os.path.dirname(os.path.dirname(os.path.dirname(WEBSQL)))
    prefix = str(tmp_path / "prefix")
    r = run(["cmake", "--install", build, "--prefix", prefix], timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    program = os.path.join(prefix, "bin", "websql")
    for path in ("lib/libzwb.so", "share/websql/www/zwbhsoap.htm",
                 "share/websql/attrlib", "share/websql/hubstore/schema.sql",
                 "lib/systemd/system/websql.service"):
        assert os.path.exists(os.path.join(prefix, path)), path
    unit = Server.read(os.path.join(prefix, "lib/systemd/system/websql.service"))
    assert "ExecStart=%s/bin/websql serve" % prefix in unit
    assert "ZWB_STATE_DIRECTORY=/var/lib/websql" in unit

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    port = free_port()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ZWB_", "QX_", "VWP_")) and k != "ATTRLIB"}
    env.update({"VWP_LISTEN": "127.0.0.1:%d" % port,
                "ZWB_TRACE_FILE": str(elsewhere / "trace.log")})
    proc = subprocess.Popen([program, "serve"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, cwd=str(elsewhere), text=True)
    try:
        assert wait_for(lambda: proc.poll() is None and _answers(port), 60), proc.poll()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("POST", "/websql/soap", body=envelope(GET_DISKS).encode(),
                     headers={"Content-Type": "text/xml"})
        reply = conn.getresponse()
        text = reply.read().decode()
        conn.close()
        assert reply.status == 200
        assert "<System_Name>beta:DM</System_Name>" in text, text
        assert "<Mount_Point>/var</Mount_Point>" in text, text
        state = elsewhere / "websql-state"
        assert (state / "hubs" / "quorvex.db").exists()
        assert (state / "zwbxhubs.xml").exists()
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        assert not SANITIZER.search(err), err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # The hub command works on the stores the server made, from the same directory.
    r = subprocess.run([program, "hub", "sql", "quorvex", "SELECT NODE FROM Q9SRV.INODESTS"],
                       capture_output=True, text=True, env=env, cwd=str(elsewhere), timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "beta:DM" in r.stdout, r.stdout
    # Nothing was written into the installed data.
    written = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(prefix, "share"))
               for f in files if f.startswith("_") or f.endswith(".db")]
    assert not written, written


def _answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False
