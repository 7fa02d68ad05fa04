#!/usr/bin/env bash
# Scale-out benchmark: SOAP QX_Get of 100 rows (one attribute of Disk) from
#   - one `websql serve` on its embedded SQLite store,
#   - one `websql serve` on a PostgreSQL store,
#   - two `websql serve` (ZWB_SERVER_ID 1 and 2) on that same PostgreSQL store behind nginx,
# beside bare libpq running the statement the server runs for it (bare_pg: prepared once per
# connection, every value read as text) from as many connections as wrk holds. All on this
# machine, measured in alternation in one run, ROUNDS times each; the best run of each counts.
# A figure whose wrk run saw a non-2xx answer is marked.
#
#   bench/scaleout_bench.sh [build-dir]        (default build/release)
# Settings: DURATION seconds per run (5), ROUNDS (2), WRK_THREADS (4), WORKERS: network threads
#           of each server and nginx worker processes (4), CONNECTIONS ("1 16 64").
# PostgreSQL (Debian package postgresql) is made with initdb in the temporary directory (as the
# postgres system user when run as root) and started on a free loopback port.
# Output: markdown (tables on standard output, each run on standard error).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD:-$root/build/release}}
websql=$build/tools/websql/websql
bare_pg=$build/bench/bare_pg
duration=${DURATION:-5}
rounds=${ROUNDS:-2}
wrk_threads=${WRK_THREADS:-4}
workers=${WORKERS:-4}
connections=${CONNECTIONS:-1 16 64}
rows=100

bench_name=scaleout_bench
# shellcheck source=bench/bench_lib.sh
. "$root/bench/bench_lib.sh"
require_tools wrk nginx python3 sqlite3 curl
[[ -x $websql ]] || { echo "scaleout_bench: no websql at $websql" >&2; exit 2; }
[[ -x $bare_pg ]] || { echo "scaleout_bench: no bare_pg at $bare_pg" >&2; exit 2; }
pg=
for v in 16 15 14 13; do [[ -x /usr/lib/postgresql/$v/bin/initdb ]] && { pg=/usr/lib/postgresql/$v/bin; break; }; done
[[ -n $pg ]] || { echo "scaleout_bench: PostgreSQL is not installed (Debian package postgresql)" >&2; exit 2; }
trap "exit 1" INT TERM


# --- PostgreSQL -------------------------------------------------------------------------------
as=()
if [[ $(id -u) -eq 0 ]]; then
  as=(runuser -u postgres --)
  mkdir -p "$work/pg" && chown postgres: "$work/pg"
else
  mkdir -p "$work/pg"
fi
"${as[@]}" "$pg/initdb" -D "$work/pg/data" -U zwb --auth=trust -E UTF8 --no-locale --no-sync >/dev/null
pg_port=$(free_port)
"${as[@]}" "$pg/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w -t 60 \
  -o "-p $pg_port -k $work/pg -c listen_addresses=127.0.0.1 -c max_connections=300" start >/dev/null
pg_stop() { "${as[@]}" "$pg/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1 || true; }
trap 'pg_stop; cleanup' EXIT
"${as[@]}" "$pg/createdb" -h 127.0.0.1 -p "$pg_port" -U zwb bench
url="postgresql://zwb@127.0.0.1:$pg_port/bench"
"$websql" hub init --store "$url" quorvex --demo >/dev/null
psql() { "$pg/psql" -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U zwb bench "$@"; }

# --- the servers ------------------------------------------------------------------------------
www=$work/root/websql
mkdir -p "$www" "$work/tmp" "$work/stores"
declare -A port pid
start_server() {  # $1 name; extra VAR=value settings follow
  local name=$1
  shift
  port[$name]=$(free_port)
  env "$@" VWP_LISTEN=127.0.0.1:${port[$name]} VWP_MAX_RUNNING_PER_CLIENT=${BENCH_RUNNING_PER_CLIENT:-1024} VWP_IO_THREADS=$workers ZWB_HUB_STORES=$work/stores \
    ZWB_DIRECTORY=$www ZWB_TRACE=${SERVER_TRACE:-error} timeout 1800 "$websql" serve \
    >>"$work/serve-$name.out" 2>&1 &
  pid[$name]=$!
  pids+=($!)
  wait_port "${port[$name]}"
}
stop_server() { kill "${pid[$1]}" 2>/dev/null || true; wait "${pid[$1]}" 2>/dev/null || true; }

start_server sqlite
store=$work/stores/quorvex.db
[[ -f $store ]] || { log "scaleout_bench: the demo store was not made"; exit 1; }

# DEMO.DISKS gets exactly $rows rows in both stores.
fill='DELETE FROM "DEMO.DISKS";
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < '$rows')
INSERT INTO "DEMO.DISKS" (ORIGINNODE, TIMESTAMP, MOUNTPT, FSTYPE, TOTALMB, FREEMB, PCTUSED, INODEPCT)
  SELECT '"'alpha:DM', '1261222120000000', '/mnt/volume' || i, 'ext4', 102400, 1024 + i % 50000,
         i % 100, (i * 7) % 100 FROM n;"
sqlite3 "$store" "PRAGMA busy_timeout = 10000; BEGIN; $fill COMMIT;" >/dev/null
psql -c "BEGIN; $fill COMMIT;" >/dev/null

get=$work/get.xml
printf '%s' '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body><QX_Get><object>Disk</object><attribute>Mount_Point</attribute></QX_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>' >"$get"
cat >"$work/get.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
wrk.headers["SOAPAction"] = "\"\""
wrk.body = [==[$(cat "$get")]==]
EOF

# The statement a PostgreSQL server runs for the request, from one tracing its statements.
SERVER_TRACE=error,detail start_server trace ZWB_HUB_STORE_QUORVEX="$url"
curl -s -X POST -H 'Content-Type: text/xml' --data-binary @"$get" \
  "http://127.0.0.1:${port[trace]}/websql/soap" >/dev/null
stop_server trace
pg_sql=$(sed -n 's/.*Store statement: <\(.*\)>$/\1/p' "$work/serve-trace.out" | tail -1)
[[ -n $pg_sql ]] || { log "scaleout_bench: no store statement traced"; exit 1; }

start_server pg ZWB_HUB_STORE_QUORVEX="$url"
start_server pg1 ZWB_HUB_STORE_QUORVEX="$url" ZWB_SERVER_ID=1
start_server pg2 ZWB_HUB_STORE_QUORVEX="$url" ZWB_SERVER_ID=2

nginx_port=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  upstream websql {
    server 127.0.0.1:${port[pg1]};
    server 127.0.0.1:${port[pg2]};
    keepalive 128;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    keepalive_requests 1000000;
    location / {
      proxy_pass http://websql;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
EOF
timeout 1800 nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$nginx_port"

declare -A url_of=(
  [sqlite]="http://127.0.0.1:${port[sqlite]}/websql/soap"
  [pg]="http://127.0.0.1:${port[pg]}/websql/soap"
  [two]="http://127.0.0.1:$nginx_port/websql/soap"
)
for name in sqlite pg two; do
  got=$(curl -s -X POST -H 'Content-Type: text/xml' --data-binary @"$get" "${url_of[$name]}" |
    grep -o '<ROW>' | wc -l)
  [[ $got -eq $rows ]] || { log "scaleout_bench: $name answered $got rows, not $rows"; exit 1; }
  timeout 30 wrk -t2 -c16 -d1s -s "$work/get.lua" "${url_of[$name]}" >/dev/null
done
got=$("$bare_pg" "$url" "$pg_sql" 1 0.2 | awk '{ print $2 }')
[[ $got -eq $rows ]] || { log "scaleout_bench: the bare pass gives $got rows, not $rows"; exit 1; }

# Runs wrk; prints "rps p50 p99 non2xx" (latencies in ms).
measure() {  # $1 url, $2 connections
  local args=(-t"$(($2 < wrk_threads ? $2 : wrk_threads))" -c"$2" -d"${duration}s" --latency
    -s "$work/get.lua")
  timeout $((duration + 30)) wrk "${args[@]}" "$1" >"$work/wrk.out" 2>&1 || true
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
                     if (v ~ /m$/) return v * 60000; if (v ~ /s$/) return v * 1000; return v }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { printf "%s %.3f %.3f %d\n", rps + 0, p50, p99, bad + 0 }' "$work/wrk.out"
}
better() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x); split(b, y); exit !(x[1] > y[1]) }'; }

echo "### QX_Get of $rows rows: SQLite, PostgreSQL, two servers behind nginx, bare libpq"
echo
echo "- load average at start: $(load); PostgreSQL $("$pg/postgres" --version | grep -o "[0-9][0-9.]*" | head -1) on loopback"
echo "- servers: \`VWP_IO_THREADS=$workers websql serve\`; nginx $workers workers, upstream keepalive; wrk -t<min(conns,$wrk_threads)> -c<conns> -d${duration}s --latency -s post.lua"
echo "- bare libpq: \`bare_pg\` from <conns> connections for ${duration}s, the statement prepared once per connection, every value read as text:"
echo
echo "    $pg_sql"
echo
echo "Best of $rounds alternating runs each; req/s (p99 ms). Ratios: PostgreSQL one server and two"
echo "servers to bare libpq from as many connections, and one PostgreSQL server to SQLite."
echo
echo "| conns | SQLite | PostgreSQL | two behind nginx | bare libpq passes/s | one / bare | two / bare | PostgreSQL / SQLite | load 1/5/15 |"
echo "|---|---|---|---|---|---|---|---|---|"
for c in $connections; do
  declare -A best=([sqlite]="0 0 0 0" [pg]="0 0 0 0" [two]="0 0 0 0")
  bare_best=0
  for r in $(seq "$rounds"); do
    for name in sqlite pg two; do
      m=$(measure "${url_of[$name]}" "$c")
      log "   c=$c round $r $name: $m | load $(load)"
      better "$m" "${best[$name]}" && best[$name]=$m
    done
    b=$("$bare_pg" "$url" "$pg_sql" "$c" "$duration" | awk '{ print $4 }')
    log "   c=$c round $r bare libpq: $b passes/s | load $(load)"
    awk -v a="$b" -v m="$bare_best" 'BEGIN { exit !(a > m) }' && bare_best=$b
  done
  awk -v c="$c" -v s="${best[sqlite]}" -v p="${best[pg]}" -v t="${best[two]}" -v b="$bare_best" \
      -v ld="$(load)" 'BEGIN {
    split(s, x); split(p, y); split(t, z)
    bad = x[4] + y[4] + z[4]
    printf "| %d | %.0f (%.2f) | %.0f (%.2f) | %.0f (%.2f) | %.0f | %.2f | %.2f | %.2f | %s |%s\n",
      c, x[1], x[3], y[1], y[3], z[1], z[3], b, (b > 0 ? y[1] / b : 0), (b > 0 ? z[1] / b : 0),
      (x[1] > 0 ? y[1] / x[1] : 0), ld,
      (bad > 0 ? " non-2xx: SQLite " x[4] ", PostgreSQL " y[4] ", two " z[4] : "") }'
  unset best
done
echo
echo "The two servers share this machine's CPUs with nginx, PostgreSQL and wrk: the column shows"
echo "what the balancer and the second process cost here, not what a second machine adds."
