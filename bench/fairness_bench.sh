#!/usr/bin/env bash
# Latency of one client's requests while another address holds idle and slow connections:
# the echo test server with its default connection caps; 127.0.0.1 opens IDLE connections
# that send nothing and SLOW ones that send a byte of a request head every 100 ms, while
# 127.0.0.2 (a loopback alias) sends REQUESTS requests, each on a fresh connection. Prints
# p50, p99 and the worst latency of those requests, first without the other address's load.
#
#   bench/fairness_bench.sh [build-dir]        (default build/release)
# Settings: IDLE (2000), SLOW (1000), REQUESTS (2000), ECHO_SERVER (path).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
echo_server=${ECHO_SERVER:-$build/tests/vwp1/vwp1_echo_server}

bench_name=fairness_bench
# shellcheck source=bench/bench_lib.sh
. "$root/bench/bench_lib.sh"
require_tools python3
[[ -x $echo_server ]] || { echo "fairness_bench: no echo server at $echo_server" >&2; exit 2; }

port=$(free_port)
ulimit -n "$(ulimit -Hn)"
VWP_LISTEN="127.0.0.1:$port" "$echo_server" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
wait_port "$port"

IDLE=${IDLE:-2000} SLOW=${SLOW:-1000} REQUESTS=${REQUESTS:-2000} PORT=$port python3 - <<'EOF'
import os, socket, threading, time

port = int(os.environ["PORT"])
idle_count, slow_count = int(os.environ["IDLE"]), int(os.environ["SLOW"])
requests = int(os.environ["REQUESTS"])
request = b"GET /echo?len=100 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"


def one():
    started = time.perf_counter()
    with socket.socket() as s:
        s.bind(("127.0.0.2", 0))
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        answer = b""
        while True:
            part = s.recv(65536)
            if not part:
                break
            answer += part
    if not answer.startswith(b"HTTP/1.1 200"):
        raise SystemExit("fairness_bench: request failed: %r" % answer[:80])
    return time.perf_counter() - started


def run(label):
    times = sorted(one() for _ in range(requests))
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000
    print(f"{label}: {requests} requests, p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, "
          f"worst {times[-1] * 1000:.2f} ms")


run("alone")
held = []
for i in range(idle_count + slow_count):
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
    except OSError:
        break
slow = held[idle_count:]
stop = threading.Event()


def trickle():
    head = b"GET /echo HTTP/1.1\r\nHost: t\r\n"
    at = 0
    while not stop.is_set():
        for s in slow:
            try:
                s.send(head[at % len(head):at % len(head) + 1])
            except OSError:
                pass
        at += 1
        stop.wait(0.1)


t = threading.Thread(target=trickle)
t.start()
try:
    run(f"beside {idle_count} idle and {len(slow)} slow connections from another address")
finally:
    stop.set()
    t.join()
    for s in held:
        s.close()
EOF
