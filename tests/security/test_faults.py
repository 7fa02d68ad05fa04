"""Faults with nothing lost: a hub store removed and restored under load, and the server
killed in the middle of hub list rewrites."""
import os
import random
import resource
import signal
import threading
import time
import xml.etree.ElementTree as ET

from conftest import HUB_FILE, Server, soap

QUERY = soap("QX_SQL", "<sql>SELECT NODE FROM Q9SRV.TNODELST</sql>")
KILL_LOOPS = int(os.environ.get("SECURITY_KILL_LOOPS", "200"))


def test_store_removed_and_restored_under_load(tmp_path):
    s = Server(str(tmp_path), extra_env={"ZWB_TRACE": "error"}).start()
    store = os.path.join(s.hubs, "quorvex.db")
    results = []
    stop = threading.Event()

    # Each result is kept with the times its request was sent and its answer read: on a loaded
    # machine an answer made before the rename can reach this thread well after it.
    def client():
        while not stop.is_set():
            sent = time.time()
            try:
                reply = s.post("/websql/", QUERY, timeout=30)
                results.append((sent, time.time(), "HUB_QUORVEX" in reply.body,
                                "SOAP-ENV:Fault" in reply.body))
            except OSError:
                results.append((sent, time.time(), False, False))

    threads = [threading.Thread(target=client) for _ in range(4)]
    try:
        for t in threads:
            t.start()
        time.sleep(1.0)
        os.rename(store, store + ".away")
        removed = time.time()
        time.sleep(1.5)
        os.rename(store + ".away", store)
        restored = time.time()
        time.sleep(3.0)
    finally:
        stop.set()
        for t in threads:
            t.join()
    during = [r[2:] for r in results if removed + 0.3 < r[0] and r[1] < restored]
    after = [r[2:] for r in results if r[0] > restored + 1.5]
    assert during and all(not ok for ok, _ in during), "answers while the store was away"
    assert all(fault for ok, fault in during if not ok), "a failure that is not a SOAP fault"
    assert after and all(ok for ok, _ in after), "no answers after the store came back"
    assert s.alive()
    s.stop()


def complete_list(path):
    """The hubs of a complete, parseable hub list file, or None."""
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError):
        return None
    if root.tag != "ENTERPRISE":
        return None
    return [h.findtext("Alias") for h in root.findall("HUB")]


def test_kill_during_hub_list_rewrites(tmp_path):
    """SIGKILL while clients add and remove hubs: the hub file stays complete every time, and
    a restart serves it."""
    s = Server(str(tmp_path), extra_env={"ZWB_TRACE": "error"})
    hub_file = os.path.join(s.www, "zwbxhubs.xml")
    rng = random.Random(14)
    for loop in range(KILL_LOOPS):
        s.start()
        stop = threading.Event()

        def rewrite(worker):
            n = 0
            while not stop.is_set():
                n += 1
                path = (f"/websql/hubadmin.htm?action=addhub&trvname=ip:quorvex"
                        f"&servicename=k{loop}w{worker}n{n}&aliasname=k{loop}w{worker}n{n}")
                if n % 3 == 0:
                    path = "/websql/hubadmin.htm?action=delhub&DelHubList=%233"
                try:
                    s.get(path, timeout=10)
                except OSError:
                    return

        threads = [threading.Thread(target=rewrite, args=(w,)) for w in range(2)]
        for t in threads:
            t.start()
        time.sleep(rng.uniform(0.02, 0.25))
        s.kill()
        stop.set()
        for t in threads:
            t.join()
        hubs = complete_list(hub_file)
        assert hubs is not None and "websql" in hubs and "secure" in hubs, (loop, open(hub_file).read())
        # Keep the file small so each loop rewrites the same amount.
        if len(hubs) > 12:
            with open(hub_file, "w") as f:
                f.write(HUB_FILE)
    s.start()
    assert "HUB_QUORVEX" in s.post("/websql/", QUERY).body
    assert "HUB_SECURE" in s.post("/secure/", soap(
        "QX_SQL", "<userid>reader</userid><password>Rd-s3cret-77</password>"
                  "<sql>SELECT NODE FROM Q9SRV.TNODELST</sql>")).body
    s.stop()


FILE_LIMIT = 64 * 1024


def limit_file_size():
    """The server's files cannot grow past FILE_LIMIT: a write beyond fails as on a full disk.
    SIGXFSZ keeps its default action (the server itself must ignore it to get the error)."""
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_LIMIT, FILE_LIMIT))


def test_export_that_cannot_be_written_keeps_the_previous_file(tmp_path):
    s = Server(str(tmp_path), preexec=limit_file_size,
               extra_env={"ZWB_TRACE": "", "VWP_ACCESS_LOG": ""}).start()
    exports = os.path.join(str(tmp_path), "exports")
    target = os.path.join(exports, "export.xml")
    try:
        def export(get, times=1):
            requests = "".join(f'<request id="x{i}">{get}</request>' for i in range(times))
            return s.post("/websql/", soap("QX_Export", "<filename>export.xml</filename>" + requests))
        small = export("<QX_Get><object>Disk</object><attribute>Mount_Point</attribute></QX_Get>")
        assert "SOAP-ENV:Fault" not in small.body and "<ROW>" in small.body, small.body
        with open(target, "rb") as f:
            before = f.read()
        assert 0 < len(before) < FILE_LIMIT
        big = export("<QX_Get><object>Disk</object></QX_Get>", times=60)
        assert "Error writing to file." in big.body, big.body[:2000]
        with open(target, "rb") as f:
            assert f.read() == before
        assert [n for n in os.listdir(exports) if n.endswith(".part")] == []
        assert s.alive()
    finally:
        s.stop()


def test_hub_list_rewrite_that_cannot_be_written_keeps_the_file(tmp_path):
    """A hub list rewrite that grows past the file size limit fails like a full disk: the hub
    list file stays as it was, the work copy is removed and the server goes on."""
    padded = HUB_FILE.replace("</ENTERPRISE>", "<!--" + "p" * (FILE_LIMIT - len(HUB_FILE) - 40)
                              + "-->\n</ENTERPRISE>")
    assert len(padded) < FILE_LIMIT
    s = Server(str(tmp_path), preexec=limit_file_size, hub_file=padded,
               extra_env={"ZWB_TRACE": "", "VWP_ACCESS_LOG": ""}).start()
    hub_file = os.path.join(s.www, "zwbxhubs.xml")
    try:
        reply = s.get("/websql/hubadmin.htm?action=addhub&trvname=ip:quorvex&servicename=big"
                      "&aliasname=big")
        assert reply.status == 200 and "Unable to start request." in reply.body, reply.body[:500]
        with open(hub_file) as f:
            assert f.read() == padded
        assert not os.path.exists(os.path.join(s.www, "_zwbxhubs.xml"))
        assert s.alive()
    finally:
        s.stop()
