"""Mixed load against one `websql serve` for a given time: browser GETs, SOAP reads on the
open and the validating hub, refused changes, static files and hostile requests (deep and
unclosed XML among them), from many clients at once, while slow clients keep trickling
request heads (SOAK_SLOW_CLIENTS, default 200). Fails on any unexpected answer, a sanitizer report, or resident memory at
the end more than 10% above its value after the first minute.

usage: soak.py WEBSQL_BINARY SECONDS"""
import os
import random
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
if len(sys.argv) > 1:
    os.environ["WEBSQL_BIN"] = os.path.abspath(sys.argv[1])  # read when the harness is imported
from conftest import USERS, Server, basic, soap  # noqa: E402

READ = soap("QX_SQL", "<sql>SELECT NODE, NODETYPE FROM Q9SRV.TNODELST</sql>")
SECURE_READ = soap("QX_SQL", f"<userid>reader</userid><password>{USERS['reader']}</password>"
                             "<sql>SELECT NODE FROM Q9SRV.TNODELST</sql>")
SECURE_CHANGE = soap("QX_SQL", f"<userid>reader</userid><password>{USERS['reader']}</password>"
                               "<sql>DELETE FROM Q9SRV.TNODELST WHERE NODE = 'NONE'</sql>")
GET_OBJECT = soap("QX_Get", "<object>ManagedSystem</object>")
DEEP = soap("QX_SQL", "<a>" * 50000 + "</a>" * 50000 + "<sql>SELECT NODE FROM Q9SRV.TNODELST</sql>")
UNCLOSED = "<a>" * 300000


def mix(s):
    """(name, call, check) of the requests of the mix."""
    return [
        ("get rows", lambda: s.get("/websql/x.htm?action=start&table=Q9SRV.TNODELST"),
         lambda r: r.status == 200 and "HUB_QUORVEX" in r.body),
        ("soap read", lambda: s.post("/websql/", READ),
         lambda r: r.status == 200 and "HUB_QUORVEX" in r.body),
        ("soap get", lambda: s.post("/websql/", GET_OBJECT),
         lambda r: r.status == 200 and "</SOAP-ENV:Envelope>" in r.body),
        ("secure read", lambda: s.post("/secure/", SECURE_READ),
         lambda r: r.status == 200 and "HUB_SECURE" in r.body),
        ("secure refused", lambda: s.post("/secure/", SECURE_CHANGE),
         lambda r: "Hub User Access List Validation Failed." in r.body),
        ("secure get", lambda: s.get("/secure/x.htm?action=start&table=Q9SRV.TNODELST",
                                     headers={"Authorization": basic("reader", USERS["reader"])}),
         lambda r: r.status == 200 and "HUB_SECURE" in r.body),
        ("secure no auth", lambda: s.get("/secure/x.htm?action=start&table=Q9SRV.TNODELST"),
         lambda r: r.status == 401),
        ("static file", lambda: s.get("/websql/zwbhsoap.htm"), lambda r: r.status == 200),
        ("not xml", lambda: s.post("/websql/", "<<<&&&"), lambda r: "SOAP-ENV:Fault" in r.body),
        ("deep xml", lambda: s.post("/websql/", DEEP), lambda r: "document too deep" in r.body),
        ("unclosed xml", lambda: s.post("/websql/", UNCLOSED),
         lambda r: "document too deep" in r.body),
    ]


def slow_clients(s, count, stop):
    """Keeps `count` connections sending one byte of a request head now and then; the server
    cuts each off at its header deadline and a new one takes its place."""
    head = b"GET /websql/zwbhsoap.htm HTTP/1.1\r\nHost: t\r\n\r\n"
    conns = []
    while not stop.is_set():
        while len(conns) < count:
            try:
                conns.append([socket.create_connection(("127.0.0.1", s.port), timeout=5), 0])
            except OSError:
                break
        for c in conns[:]:
            try:
                c[0].sendall(head[c[1] % (len(head) - 4):][:1])
                c[1] += 1
            except OSError:
                c[0].close()
                conns.remove(c)
        stop.wait(0.5)
    for c in conns:
        c[0].close()


def main():
    seconds = float(sys.argv[2])
    clients = int(os.environ.get("SOAK_CLIENTS", "16"))
    root = tempfile.mkdtemp(prefix="websql-soak-")
    s = Server(root, extra_env={"ZWB_TRACE": "error"})
    s.start()
    calls = mix(s)
    counts, failures = {}, []
    lock = threading.Lock()
    stop = threading.Event()

    def client(seed):
        rng = random.Random(seed)
        while not stop.is_set():
            name, call, check = rng.choice(calls)
            try:
                ok = check(call())
            except Exception as e:  # noqa: BLE001 - every failure counts
                ok, name = False, f"{name}: {e!r}"
            with lock:
                counts[name] = counts.get(name, 0) + 1
                if not ok:
                    failures.append(name)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    slow = int(os.environ.get("SOAK_SLOW_CLIENTS", "200"))
    threads.append(threading.Thread(target=slow_clients, args=(s, slow, stop)))
    started = time.time()
    for t in threads:
        t.start()
    first_minute = None
    while time.time() - started < seconds:
        time.sleep(1)
        if first_minute is None and time.time() - started >= min(60, seconds / 2):
            first_minute = s.rss_kib()
        if not s.alive():
            break
    stop.set()
    for t in threads:
        t.join()
    alive = s.alive()
    final = s.rss_kib() if alive else 0
    total = sum(counts.values())
    elapsed = time.time() - started
    report = (f"soak: {total} requests in {elapsed:.0f}s ({total / elapsed:.0f}/s) from {clients} "
              f"clients, {len(failures)} failed; RSS {first_minute} KiB after the first minute, "
              f"{final} KiB at the end")
    try:
        s.stop()
        clean = True
    except AssertionError as e:
        clean = False
        report += f"\nsoak: server did not end cleanly: {e}"
    print(report)
    for name in sorted(counts):
        print(f"  {counts[name]:8d}  {name}")
    if failures:
        print("soak: first failures:", failures[:10])
    grew = first_minute and final > first_minute * 1.10
    if grew:
        print("soak: resident memory grew by more than 10%")
    return 0 if alive and clean and not failures and not grew else 1


if __name__ == "__main__":
    sys.exit(main())
