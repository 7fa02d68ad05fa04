#!/usr/bin/env bash
# Requests per second of a 100-byte answer from a service routine (the echo test server)
# against nginx serving a 100-byte file, side by side on loopback with wrk over keep-alive.
#
#   bench/http_bench.sh [build-dir]        (default build/release)
# Settings: CONNECTIONS (16), DURATION seconds per run (10), ROUNDS (3), WRK_THREADS (4),
#           WORKERS: nginx worker processes = our network threads (4), ECHO_SERVER (path).
# The two servers are measured in alternation, ROUNDS times each, and the best run of each
# is compared, so that load from elsewhere on the machine skews both alike.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
echo_server=${ECHO_SERVER:-$build/tests/vwp1/vwp1_echo_server}
connections=${CONNECTIONS:-16}
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
wrk_threads=${WRK_THREADS:-4}
workers=${WORKERS:-4}

bench_name=http_bench
# shellcheck source=bench/bench_lib.sh
. "$root/bench/bench_lib.sh"
require_tools wrk nginx python3 curl
[[ -x $echo_server ]] || { echo "http_bench: no echo server at $echo_server (build vwp1_echo_server)" >&2; exit 2; }

# Runs wrk against a URL and prints its requests per second.
measure() {
  timeout $((duration + 30)) wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" --latency "$1" \
    >"$work/wrk.out"
  cat "$work/wrk.out" >&2
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}

# nginx, confined to the temporary directory.
mkdir -p "$work/www" "$work/tmp"
head -c 100 /dev/zero | tr '\0' 'x' >"$work/www/hundred.txt"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$nginx_port"

echo_port=$(free_port)
VWP_LISTEN=127.0.0.1:$echo_port VWP_IO_THREADS=$workers ZWB_TRACE=error \
  "$echo_server" >"$work/echo.out" &
pids+=($!)
wait_port "$echo_port"

[[ $(curl -s "http://127.0.0.1:$nginx_port/hundred.txt" | wc -c) -eq 100 ]] || { echo "http_bench: nginx answer is not 100 bytes" >&2; exit 1; }
[[ $(curl -s "http://127.0.0.1:$echo_port/echo?len=100" | wc -c) -eq 100 ]] || { echo "http_bench: echo answer is not 100 bytes" >&2; exit 1; }

nginx_url="http://127.0.0.1:$nginx_port/hundred.txt"
echo_url="http://127.0.0.1:$echo_port/echo?len=100"
for url in "$nginx_url" "$echo_url"; do  # warm-up
  timeout 30 wrk -t"$wrk_threads" -c"$connections" -d2s "$url" >/dev/null
done
nginx_all=()
ours_all=()
for round in $(seq "$rounds"); do
  echo "== round $round: nginx, 100-byte file, $connections connections, $workers workers" >&2
  nginx_all+=("$(measure "$nginx_url")")
  echo "== round $round: service routine, 100-byte answer, $connections connections, $workers network threads" >&2
  ours_all+=("$(measure "$echo_url")")
done
best() { printf '%s\n' "$@" | sort -g | tail -1; }
nginx_rps=$(best "${nginx_all[@]}")
ours_rps=$(best "${ours_all[@]}")

echo "nginx requests/s:   $nginx_rps  (runs: ${nginx_all[*]})"
echo "service requests/s: $ours_rps  (runs: ${ours_all[*]})"
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio: %.2f (goal 0.60)\n", a / b }'
