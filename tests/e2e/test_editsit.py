"""The command host `websql editsit` against the running server, each run checked by reading
the hub's rows back."""

import os
import pty
import select
import shutil
import subprocess
import time

import pytest
from lxml import etree

import conftest
from conftest import SOURCE_DIR, USERS, WEBSQL, Server, hub_rows, run


def editsit(server, args, service="websql", user=None, password=None):
    env = dict(os.environ, WEBSQL_URL=server.url("/" + service))
    for key in ("WEBSQL_USER", "WEBSQL_PASSWORD", "ZWB_TRACE"):
        env.pop(key, None)
    if user:
        env.update(WEBSQL_USER=user, WEBSQL_PASSWORD=password)
    return run([WEBSQL, "editsit"] + args, env=env, stdin="")


def posts(server):
    return server.read(os.path.join(server.root, "access.log")).count("POST ")


def situation(server, name, hub="open"):
    return hub_rows(server.hubs, hub, "SELECT SITNAME, TEXT, REEV_DAYS, REEV_TIME FROM "
                    "Q9SRV.TSITDESC WHERE SITNAME = '%s'" % name)


def distribution(server, name, hub="open"):
    return sorted(r["NODEL"] for r in hub_rows(
        server.hubs, hub, "SELECT NODEL FROM Q9SRV.TOBJACCL WHERE OBJNAME = '%s'" % name))


def test_description_change_takes_three_calls(server):
    before = posts(server)
    r = editsit(server, ["-s", "DEMO_Disk_Full", "-f", "-p", "DESC=Disk nearly full",
                         "INTERVAL=000/003000"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.strip() == "CMX005I The situation DEMO_Disk_Full was changed on the hub."
    # the host's authorisation probe, then select, update and the final descriptor without a
    # statement
    assert posts(server) - before == 3
    assert situation(server, "DEMO_Disk_Full") == [{
        "SITNAME": "DEMO_Disk_Full", "TEXT": "Disk nearly full", "REEV_DAYS": "000",
        "REEV_TIME": "003000"}]


def test_distribution_with_and_without_an_existing_row(server):
    before = posts(server)
    r = editsit(server, ["-s", "DEMO_High_CPU", "-f", "-p", "DISTRIBUTION=beta:DM,*DEMO_WEST"])
    assert r.returncode == 0, r.stdout + r.stderr
    # authorisation probe, select situation, select access list, delete, two inserts
    assert posts(server) - before == 6
    assert distribution(server, "DEMO_High_CPU") == ["*DEMO_WEST", "beta:DM"]
    rows = hub_rows(server.hubs, "open", "SELECT OBJCLASS, QIBCLASSID, HUB FROM Q9SRV.TOBJACCL "
                    "WHERE OBJNAME = 'DEMO_High_CPU'")
    assert all(x == {"OBJCLASS": "5140", "QIBCLASSID": "5535", "HUB": "Y"}
               for x in rows), rows

    hub_rows(server.hubs, "open", "INSERT INTO Q9SRV.TSITDESC (SITNAME, TEXT, PDT) VALUES "
             "('E2E_No_Dist', 'no distribution', '*IF *VALUE DEMO.CPU.IDLEPCT *LT 1')")
    before = posts(server)
    r = editsit(server, ["-s", "E2E_No_Dist", "-f", "-p", "DISTRIBUTION=alpha:DM",
                         "DESC=now distributed"])
    assert r.returncode == 0, r.stdout + r.stderr
    # authorisation probe, select situation, select access list, update, one insert (no delete)
    assert posts(server) - before == 5
    assert distribution(server, "E2E_No_Dist") == ["alpha:DM"]
    assert situation(server, "E2E_No_Dist")[0]["TEXT"] == "now distributed"


def test_refusals(server):
    cases = [
        (["-s", "DEMO_Disk_Full", "-f", "-p", "COLOUR=blue"],
         "CMX019E A property name is not valid."),
        (["-s", "E2E_Missing", "-f", "-p", "DESC=x"],
         "CMX003E The situation E2E_Missing does not exist on the hub. Nothing was changed."),
        (["-s", "DEMO_Disk_Full", "-f", "-p", "INTERVAL=1/250000"],
         "CMX016E The INTERVAL value must be DAYS/HHMMSS"),
    ]
    before = situation(server, "DEMO_Disk_Full")
    for args, message in cases:
        r = editsit(server, args)
        assert r.returncode != 0
        assert (r.stdout + r.stderr).strip().startswith(message), r.stdout + r.stderr
    assert situation(server, "DEMO_Disk_Full") == before


def test_validating_hub_and_wrong_password(server):
    server.expect_trace("Logon refused for user 'alice'|Create Path Error")
    r = editsit(server, ["-s", "DEMO_Zombie_Process", "-f", "-p", "DESC=by alice"],
                service="secure", user="alice", password=USERS["alice"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert situation(server, "DEMO_Zombie_Process", "secure")[0]["TEXT"] == "by alice"
    r = editsit(server, ["-s", "DEMO_Zombie_Process", "-f", "-p", "DESC=by mallory"],
                service="secure", user="alice", password="wrong-one")
    assert r.returncode != 0
    assert "TRV logon validation failed." in r.stderr
    assert situation(server, "DEMO_Zombie_Process", "secure")[0]["TEXT"] == "by alice"


def prompt_run(server, args, answers, service="websql", user=None, password=None):
    """Runs editsit on a pseudo-terminal, answering each prompt in turn; returns (rc, text)."""
    master, slave = pty.openpty()
    env = dict(os.environ, WEBSQL_URL=server.url("/" + service))
    for key in ("WEBSQL_USER", "WEBSQL_PASSWORD", "ZWB_TRACE"):
        env.pop(key, None)
    if user:
        env.update(WEBSQL_USER=user, WEBSQL_PASSWORD=password)
    proc = subprocess.Popen([WEBSQL, "editsit"] + args, stdin=slave, stdout=slave,
                            stderr=slave, env=env, close_fds=True)
    os.close(slave)
    out = b""
    pending = list(answers)
    deadline = time.time() + 60
    prompts = 0
    try:
        while time.time() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
            seen = out.count(b"(Y/N)") + out.count(b"Y (yes) or N (no):")
            if pending and seen > prompts:
                prompts = seen
                time.sleep(0.2)
                os.write(master, pending.pop(0).encode() + b"\n")
            if proc.poll() is not None and not ready:
                break
        rc = proc.wait(timeout=30)
    finally:
        os.close(master)
    return rc, out.decode("utf-8", "replace")


def test_prompt_answered_on_a_terminal(server):
    before = situation(server, "DEMO_Disk_Full")[0]["TEXT"]
    rc, text = prompt_run(server, ["-s", "DEMO_Disk_Full", "-p", "DESC=after no"], ["n"])
    assert rc == 0, text
    assert "CMX004I The situation DEMO_Disk_Full is about to be changed on the hub." in text
    assert "Nothing was changed." in text
    assert situation(server, "DEMO_Disk_Full")[0]["TEXT"] == before

    rc, text = prompt_run(server, ["-s", "DEMO_Disk_Full", "-p", "DESC=after yes"], ["x", "Y"])
    assert rc == 0, text
    assert "CMX020I Please answer Y (yes) or N (no):" in text, text
    assert "CMX005I The situation DEMO_Disk_Full was changed on the hub." in text
    assert situation(server, "DEMO_Disk_Full")[0]["TEXT"] == "after yes"


@pytest.fixture(scope="module")
def listed_server(stores, tmp_path_factory):
    """A server whose hub list gives the validating hub user lists: bob may only query,
    alice may also change."""
    s = Server(str(tmp_path_factory.mktemp("listed")), stores, name="listed")
    with open(os.path.join(s.www, "zwbxhubs.xml"), "w") as f:
        f.write(conftest.HUB_FILE.replace(
            "<Alias>secure</Alias>",
            "<Alias>secure</Alias><Access><Query><User>bob</User></Query>"
            "<Update><User>alice</User></Update></Access>"))
    s.start()
    yield s
    s.stop()


def test_query_only_user_is_refused_before_the_prompt(listed_server):
    server = listed_server
    server.expect_trace("Hub user lists refuse 'bob'")
    before = situation(server, "DEMO_Zombie_Process", "secure")
    posted = posts(server)
    rc, text = prompt_run(server, ["-s", "DEMO_Zombie_Process", "-p", "DESC=by bob"], ["y"],
                          service="secure", user="bob", password=USERS["bob"])
    assert rc == 1, text
    assert "Hub User Access List Validation Failed." in text, text
    assert "CMX002E You are not authorised to change situations on the hub." in text, text
    assert "(Y/N)" not in text and "CMX004I" not in text, text
    # Only the authorisation step reached the hub, and nothing changed there. The server logs
    # an exchange after answering it, so its line may come a little after the host ended.
    deadline = time.time() + 10
    while posts(server) == posted and time.time() < deadline:
        time.sleep(0.05)
    assert posts(server) - posted == 1
    assert situation(server, "DEMO_Zombie_Process", "secure") == before

    # A user on the update list passes the same step and is asked.
    rc, text = prompt_run(server, ["-s", "DEMO_Zombie_Process", "-p", "DESC=by alice"], ["y"],
                          service="secure", user="alice", password=USERS["alice"])
    assert rc == 0, text
    assert text.index("CMX004I") < text.index("CMX005I"), text
    assert situation(server, "DEMO_Zombie_Process", "secure")[0]["TEXT"] == "by alice"


def test_local_file(tmp_path):
    path = str(tmp_path / "situation.xml")
    shutil.copy(os.path.join(SOURCE_DIR, "data", "examples", "situation.xml"), path)
    r = run([WEBSQL, "editsit", "-l", path, "-p", "DESC=edited locally", "RUNONSTART=no",
             "INTERVAL=001/000500"], stdin="")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.strip() == "CMX008I The situation definition in the file %s was updated." \
        % path
    row = etree.parse(path).find("ROW")
    value = lambda tag: (row.findtext(tag) or "").strip()
    assert value("TEXT") == "edited locally"
    assert (value("REEV_DAYS"), value("REEV_TIME")) == ("001", "000500")
    assert value("AUTOSTART") == "*NO"
    assert value("SITNAME") == "Disk_Space_High"
    assert value("PDT") == 'Disk.Used_Percent > 90 && Disk.Mount != "/boot"'
    r = run([WEBSQL, "editsit", "-l", str(tmp_path / "missing.xml"), "-p", "DESC=x"], stdin="")
    assert r.returncode != 0 and "CMX011E" in r.stdout + r.stderr
