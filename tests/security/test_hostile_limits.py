"""Statements that never end: the statement time limit ends them with a fault naming it, a
client that leaves ends its own, and SIGTERM ends the server within ZWB_STOP_TIMEOUT even
with the time limit off. A request that would hold all workers cannot starve static files."""
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import Server, soap

RUNAWAY = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
           "SELECT COUNT(*) AS N FROM c")
WORKERS = 4
STOP_LIMIT = 15


def runaway_body():
    return soap("QX_SQL", f"<sql>{RUNAWAY}</sql>").encode()


def raw_post(body):
    return (f"POST /websql/ HTTP/1.1\r\nHost: t\r\nContent-Type: text/xml\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def trace_count(server, text):
    try:
        with open(server.trace, errors="replace") as f:
            return f.read().count(text)
    except OSError:
        return 0


def wait_for_trace(server, text, count, limit=60):
    end = time.time() + limit
    while trace_count(server, text) < count:
        assert time.time() < end, f"trace never showed {count} x {text!r}"
        assert server.alive()
        time.sleep(0.05)


def start_runaways(server, replies):
    """Posts WORKERS runaway statements, each on a thread of its own, and returns once the
    server has started them all."""
    started = trace_count(server, "SQL: ~WITH RECURSIVE")

    def run(i):
        try:
            replies[i] = server.post("/websql/", runaway_body(), timeout=120).body
        except OSError as e:
            replies[i] = f"connection error: {e}"

    threads = [threading.Thread(target=run, args=(i,)) for i in range(WORKERS)]
    for t in threads:
        t.start()
    wait_for_trace(server, "SQL: ~WITH RECURSIVE", started + WORKERS)
    return threads


def test_runaway_statements_end_at_the_time_limit_and_static_files_are_served(tmp_path):
    s = Server(str(tmp_path), extra_env={"VWP_THREADS": str(WORKERS),
                                         "VWP_MAX_RUNNING_PER_CLIENT": str(WORKERS),
                                         "ZWB_STATEMENT_TIMEOUT": "2"}).start()
    try:
        replies = [None] * WORKERS
        threads = start_runaways(s, replies)
        # Every worker runs a runaway now: the file is answered once the limit frees one.
        assert s.get("/websql/zwbhsoap.htm", timeout=60).status == 200
        for t in threads:
            t.join(120)
        for reply in replies:
            assert "<faultstring>Statement ended after ZWB_STATEMENT_TIMEOUT (2 s).</faultstring>" \
                in reply, reply
        # The workers are free again and the hub answers ordinary statements.
        ok = s.post("/websql/", soap("QX_SQL", "<sql>SELECT NODE FROM Q9SRV.TNODELST</sql>"))
        assert "HUB_QUORVEX" in ok.body, ok.body
    finally:
        s.stop()


def test_clients_that_leave_end_their_statements_and_sigterm_ends_runaways(tmp_path):
    s = Server(str(tmp_path), extra_env={"VWP_THREADS": str(WORKERS),
                                         "VWP_MAX_RUNNING_PER_CLIENT": str(WORKERS),
                                         "ZWB_STATEMENT_TIMEOUT": "0",
                                         "ZWB_STOP_TIMEOUT": str(STOP_LIMIT)}).start()
    try:
        # Clients that post a runaway statement and leave at once: without the limit, only
        # their leaving frees the workers for the file.
        socks = []
        for _ in range(WORKERS):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            c.sendall(raw_post(runaway_body()))
            socks.append(c)
        wait_for_trace(s, "SQL: ~WITH RECURSIVE", WORKERS)
        for c in socks:
            c.close()
        assert s.get("/websql/zwbhsoap.htm", timeout=60).status == 200
        wait_for_trace(s, "Statement interrupted (1009) running <WITH RECURSIVE", WORKERS)

        replies = [None] * WORKERS
        threads = start_runaways(s, replies)
        s.proc.send_signal(signal.SIGTERM)
        try:
            s.proc.wait(timeout=STOP_LIMIT + 10)
        except subprocess.TimeoutExpired:
            pytest.fail("server did not end within the stop limit")
        for t in threads:
            t.join(30)
        for reply in replies:
            assert ("Statement ended: the server is stopping." in reply or
                    reply.startswith("connection error")), reply
    finally:
        s.stop()
