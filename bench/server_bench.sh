#!/usr/bin/env bash
# Whole-server benchmarks of `websql serve` on loopback, each measured side by side in one run:
#   1. static files of 1 KiB and 100 KiB against nginx serving the same directory
#      (requests/s and p50/p99 latency at 1, 16 and 64 connections);
#   2. SOAP QX_Get returning 1, 100 and 10,000 rows of the demo application against nginx
#      serving the identical reply bytes as a static file (the limit of HTTP for that answer);
#   3. a persisted QX_Get: creates and resumes by handle per second;
#   4. cost growth: time and peak memory of one QX_Get of 10, 1,000 and 100,000 rows;
#   5. the editsit conversation through the host against the server: wall time;
#   6. persisted requests alive at once under `ulimit -n 1024`: descriptors and memory each;
#   7. cold start: from exec to the first answered request, against nginx's.
# The limit of a QX_Get (one connection) is the bare store pass over the same translated SQL
# (bare_step, prepared once) plus nginx writing the same reply bytes.
# A figure whose wrk run saw a non-2xx answer, from either server, fails its goal.
#
#   bench/server_bench.sh [build-dir]        (default build/release)
# Settings: DURATION seconds per wrk run (5), ROUNDS (2), WRK_THREADS (4), GROWTH_DURATION
#           seconds of each steady cost-growth run (3), WORKERS: nginx
#           worker processes = our network threads (4), CONNECTIONS ("1 16 64").
# The servers are measured in alternation, ROUNDS times each, and the best run of each is
# compared, so that load from elsewhere on the machine skews both alike. All load comes from
# one address, so websql's per-client bound on running requests is lifted
# (BENCH_RUNNING_PER_CLIENT, 1024): nginx has none. The demo rows live
# in a store made in a temporary directory; nothing of the checkout is changed.
# Output: markdown (tables on standard output, each wrk run on standard error).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD:-$root/build/release}}
websql=$build/tools/websql/websql
bare_step=$build/bench/bare_step
duration=${DURATION:-5}
growth_seconds=${GROWTH_DURATION:-3}
rounds=${ROUNDS:-2}
wrk_threads=${WRK_THREADS:-4}
workers=${WORKERS:-4}
connections=${CONNECTIONS:-1 16 64}

bench_name=server_bench
# shellcheck source=bench/bench_lib.sh
. "$root/bench/bench_lib.sh"
require_tools wrk nginx python3 sqlite3 curl
[[ -x $websql ]] || { echo "server_bench: no websql at $websql" >&2; exit 2; }
[[ -x $bare_step ]] || { echo "server_bench: no bare_step at $bare_step" >&2; exit 2; }
trap "exit 1" INT TERM


# The served tree: nginx's root holds websql/, which is also our server's directory.
www=$work/root/websql
mkdir -p "$www" "$work/tmp" "$work/stores"
text_file() {  # $1 bytes, $2 file: random text in lines of 77 bytes
  python3 -c 'import base64, os, sys; n = int(sys.argv[1])
sys.stdout.write(base64.encodebytes(os.urandom(n)).decode()[:n])' "$1" >"$2"
}
text_file 1024 "$www/file1k.txt"
text_file 102400 "$www/file100k.txt"

# --- nginx, confined to the temporary directory -------------------------------------------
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
  sendfile on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { text/plain txt; text/xml xml; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
  }
}
EOF
timeout 1800 nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$nginx_port"

# --- our server on a bench-only demo store --------------------------------------------------
server_www=$www

start_server
store=$work/stores/quorvex.db
[[ -f $store ]] || { log "server_bench: the demo store was not made"; exit 1; }


soap_get() {  # $1: extra elements after the object; $2: attributes of QX_Get
  printf '%s' "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><QX_Get$2><object>Disk</object>$1</QX_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>"
}
soap_url() { echo "http://127.0.0.1:$server_port/websql/soap"; }

# wrk script for a POST of the file $1.
post_script() {
  python3 - "$1" "$2" <<'EOF'
import sys
body = open(sys.argv[1]).read()
open(sys.argv[2], "w").write(
    'wrk.method = "POST"\n'
    'wrk.headers["Content-Type"] = "text/xml; charset=utf-8"\n'
    'wrk.headers["SOAPAction"] = "\\"\\""\n'
    'wrk.body = [==[' + body + ']==]\n')
EOF
}

# Runs wrk; prints "rps p50 p99 non2xx" (latencies in ms).
measure() {  # $1 url, $2 connections, $3 optional script
  local args=(-t"$(( $2 < wrk_threads ? $2 : wrk_threads ))" -c"$2" -d"${duration}s" --latency)
  [[ -n ${3:-} ]] && args+=(-s "$3")
  timeout $((duration + 30)) wrk "${args[@]}" "$1" >"$work/wrk.out" 2>&1 || true
  cat "$work/wrk.out" >>"$work/wrk.log"
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
                     if (v ~ /m$/) return v * 60000; if (v ~ /s$/) return v * 1000; return v }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { printf "%s %.3f %.3f %d\n", rps + 0, p50, p99, bad + 0 }' "$work/wrk.out"
}

# Side by side: alternates nginx ($1) and ours ($2), ROUNDS times; keeps the best of each.
# Prints a table row "| label | conns | nginx rps | p50 | p99 | ours rps | p50 | p99 | ratio |".
compare() {  # $1 label, $2 conns, $3 nginx url, $4 our url, $5 our wrk script (optional)
  local best_n="0 0 0 0" best_o="0 0 0 0" r n o
  for r in $(seq "$rounds"); do
    n=$(measure "$3" "$2")
    o=$(measure "$4" "$2" "${5:-}")
    log "   $1 c=$2 round $r: nginx $n | websql $o | load $(load)"
    awk -v a="$n" -v b="$best_n" 'BEGIN { split(a, x); split(b, y); exit !(x[1] > y[1]) }' && best_n=$n
    awk -v a="$o" -v b="$best_o" 'BEGIN { split(a, x); split(b, y); exit !(x[1] > y[1]) }' && best_o=$o
  done
  awk -v l="$1" -v c="$2" -v n="$best_n" -v o="$best_o" -v ld="$(load)" -v figures="$work/figures" 'BEGIN {
    split(n, x); split(o, y)
    printf "| %s | %d | %.0f | %.2f | %.2f | %.0f | %.2f | %.2f | %.2f | %s |%s\n", l, c, x[1], x[2], x[3],
      y[1], y[2], y[3], (x[1] > 0 ? y[1] / x[1] : 0), ld,
      (y[4] + x[4] > 0 ? " non-2xx: nginx " x[4] ", websql " y[4] : "")
    printf "%s|%d|%.0f|%.0f|%.3f|%.2f|%d\n", l, c, x[1], y[1], (x[1] > 0 ? y[1] / x[1] : 0), y[3],
      y[4] + x[4] >> figures }'
}
table_head() {
  echo "| what | conns | nginx req/s | p50 ms | p99 ms | websql req/s | p50 ms | p99 ms | ratio | load 1/5/15 |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
}

echo "### websql serve against nginx (best of $rounds alternating ${duration}s runs, $workers workers each, wrk -t$wrk_threads)"
echo
echo "- load average at start: $(load)"
echo "- throughput: \`wrk -t<min(conns,$wrk_threads)> -c<conns> -d${duration}s --latency [-s post.lua] URL\`, against \`nginx\` ($workers workers, sendfile) and \`VWP_IO_THREADS=$workers websql serve\`"
echo "- single requests: \`curl -X POST --data-binary @request.xml .../websql/soap\` (time_total); memory: VmHWM of the server"
echo

# --- 1. static files --------------------------------------------------------------------------
for f in file1k.txt file100k.txt; do
  cmp -s <(curl -s "http://127.0.0.1:$server_port/websql/$f") "$www/$f" ||
    { log "server_bench: websql does not serve $f intact"; exit 1; }
  cmp -s <(curl -s "http://127.0.0.1:$nginx_port/websql/$f") "$www/$f" ||
    { log "server_bench: nginx does not serve $f intact"; exit 1; }
done
timeout 30 wrk -t2 -c16 -d1s "http://127.0.0.1:$server_port/websql/file1k.txt" >/dev/null
timeout 30 wrk -t2 -c16 -d1s "http://127.0.0.1:$nginx_port/websql/file1k.txt" >/dev/null
echo "#### Static files"
echo
echo "- load average at start: $(load)"
echo
table_head
for f in file1k.txt file100k.txt; do
  for c in $connections; do
    compare "GET ${f#file}" "$c" "http://127.0.0.1:$nginx_port/websql/$f" \
      "http://127.0.0.1:$server_port/websql/$f"
  done
done
echo

# --- 2. SOAP QX_Get against nginx serving the same bytes ---------------------------------------
soap_get "<attribute>Mount_Point</attribute>" "" >"$work/get.xml"
post_script "$work/get.xml" "$work/get.lua"
# The store statement the server runs for it, from a server tracing its statements.
stop_server
SERVER_TRACE=error,detail start_server
curl -s -X POST -H 'Content-Type: text/xml' --data-binary @"$work/get.xml" "$(soap_url)" >/dev/null
stop_server
store_sql=$(sed -n 's/.*Store statement: <\(.*\)>$/\1/p' "$work/serve.out" | tail -1)
[[ -n $store_sql ]] || { log "server_bench: no store statement traced"; exit 1; }
: >"$work/serve.out"
start_server
declare -A single bare bare_load
echo "#### SOAP QX_Get (one attribute) against nginx serving the identical reply as a file"
echo
echo "- load average at start: $(load)"
echo
table_head
for rows in 1 100 10000; do
  set_rows "$rows"
  curl -s -X POST -H 'Content-Type: text/xml' --data-binary @"$work/get.xml" "$(soap_url)" \
    >"$www/reply$rows.xml"
  got=$(grep -c '<ROW>' "$www/reply$rows.xml" || true)
  [[ $got -eq $rows ]] || { log "server_bench: QX_Get gave $got rows, not $rows"; head -c 600 "$www/reply$rows.xml" >&2; exit 1; }
  bytes=$(stat -c %s "$www/reply$rows.xml")
  timeout 30 wrk -t2 -c16 -d1s -s "$work/get.lua" "$(soap_url)" >/dev/null
  for c in 1 16 64; do
    compare "QX_Get $rows rows ($bytes B)" "$c" "http://127.0.0.1:$nginx_port/websql/reply$rows.xml" \
      "$(soap_url)" "$work/get.lua"
    [[ $c -eq 1 ]] && single[$rows]=$(tail -1 "$work/figures")
  done
  # The limit, right after the one-connection runs: the bare store pass plus nginx's time.
  bare[$rows]=$("$bare_step" "$store" "$store_sql" | awk -v r="$rows" '$2 != r { exit 1 } { print $4 }') ||
    { log "server_bench: the bare pass does not give $rows rows"; exit 1; }
  bare_load[$rows]=$(load)
done
echo
echo "#### QX_Get against its limit, one connection"
echo
echo "Limit: one request per (bare store pass + nginx's time for the same bytes), the pass being"
echo "\`bare_step\` over the translated SQL below, prepared once, every column read as text (best of 50):"
echo
echo "    $store_sql"
echo
echo "| rows | bare pass us | nginx us/request | limit req/s | websql req/s | of the limit | load 1/5/15 |"
echo "|---|---|---|---|---|---|---|"
for rows in 1 100 10000; do
  IFS='|' read -r _ _ n o _ _ bad <<<"${single[$rows]}"
  awk -v r="$rows" -v b="${bare[$rows]}" -v n="$n" -v o="$o" -v bad="$bad" -v ld="${bare_load[$rows]}" \
      -v figures="$work/figures" 'BEGIN {
    tn = n > 0 ? 1e6 / n : 0; lim = 1e6 / (b + tn)
    printf "| %d | %.1f | %.1f | %.0f | %.0f | %.2f | %s |\n", r, b, tn, lim, o, o / lim, ld
    printf "limit|%d|%.0f|%.0f|%.3f|%d\n", r, lim, o, o / lim, bad >> figures }'
done
echo

# --- 3. persisted QX_Get: create, then resume by handle ----------------------------------------
set_rows 100
soap_get "<attribute>Mount_Point</attribute>" ' persist="yes"' >"$work/create.xml"
cat >"$work/persist.lua" <<EOF
-- Each connection alternates: create a persisted QX_Get, then resume it once by its handle.
local create = [==[$(cat "$work/create.xml")]==]
local resume = [==[$(soap_get "<attribute>Mount_Point</attribute>" ' handle="HANDLE"')]==]
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  pending = {}
  resumed = {}
  creates = 0
  resumes = 0
  failures = 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
end
function request()
  local h = table.remove(pending)
  if h then
    resumed[h] = true
    return wrk.format(nil, nil, nil, (resume:gsub("HANDLE", h)))
  end
  return wrk.format(nil, nil, nil, create)
end
function response(status, headers, body)
  local h = body:match('handle="(%d+)"')
  if status ~= 200 or not h or not body:find("<ROW>", 1, true) then
    failures = failures + 1
  elseif resumed[h] then
    resumes = resumes + 1
    resumed[h] = nil
  else
    creates = creates + 1
    table.insert(pending, h)
  end
end
function done(summary, latency, requests)
  local c, r, f = 0, 0, 0
  for _, t in ipairs(threads) do
    c = c + t:get("creates"); r = r + t:get("resumes"); f = f + t:get("failures")
  end
  io.write(string.format("persist: creates %d resumes %d failures %d seconds %.2f\n",
    c, r, f, summary.duration / 1e6))
end
EOF
echo "#### Persisted QX_Get (100 rows): create, then resume by handle"
echo
echo "- load average at start: $(load)"
echo
echo "| conns | creates/s | resumes/s | failures | p50 ms | p99 ms | load 1/5/15 |"
echo "|---|---|---|---|---|---|---|"
# The registry's bounds are raised for these runs: they measure the server, not its limits.
persisted_limits=(ZWB_MAX_PERSISTED=200000 ZWB_MAX_PERSISTED_PER_USER=200000)
for c in 1 16; do
  stop_server
  start_server "${persisted_limits[@]}"  # a fresh registry for each run
  res=$(duration=${PERSIST_DURATION:-5} measure "$(soap_url)" "$c" "$work/persist.lua")
  line=$(grep '^persist:' "$work/wrk.out" || echo "persist: creates 0 resumes 0 failures 0 seconds 1")
  echo "$line" | awk -v c="$c" -v r="$res" -v ld="$(load)" -v figures="$work/figures" '{ split(r, x)
    printf "| %d | %.0f | %.0f | %d | %.2f | %.2f | %s |\n", c, $3 / $9, $5 / $9, $7, x[2], x[3], ld
    printf "persist|%d|%d|%d|%d|%d\n", c, $3, $5, $7 + x[4], $3 >> figures }'
done
echo

# --- 6. persisted requests alive at once, within 1,024 descriptors ------------------------------
alive=${PERSIST_ALIVE:-100000}
set_rows 1
cat >"$work/alive.lua" <<EOF
-- Creates persisted QX_Gets of one row and never resumes them; each thread stops after its share
-- (wrk itself runs on to the end of its duration).
local create = [==[$(cat "$work/create.xml")]==]
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  quota = QUOTA
  creates = 0
  failures = 0
  sent = 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
end
function request()
  sent = sent + 1
  return wrk.format(nil, nil, nil, create)
end
function response(status, headers, body)
  if status == 200 and body:find('handle="', 1, true) and body:find("<ROW>", 1, true) then
    creates = creates + 1
  else
    failures = failures + 1
  end
  if creates + failures >= quota then wrk.thread:stop() end
end
function done(summary, latency, requests)
  local c, f = 0, 0
  for _, t in ipairs(threads) do c = c + t:get("creates"); f = f + t:get("failures") end
  io.write(string.format("alive: creates %d failures %d\n", c, f))
end
EOF
echo "#### Persisted requests alive at once (one row each, server under ulimit -n 1024)"
echo
echo "- load average at start: $(load)"
echo
echo "| requests alive | failures | descriptors before | descriptors after | RSS growth KiB | bytes each | load 1/5/15 |"
echo "|---|---|---|---|---|---|---|"
stop_server
FD_LIMIT=1024 start_server "${persisted_limits[@]}" ZWB_REQUEST_EXPIRY=36000
spid=$(server_process)
curl -s -X POST --data-binary @"$work/get.xml" "$(soap_url)" -o /dev/null  # warm
fd0=$(ls "/proc/$spid/fd" | wc -l)
rss0=$(awk '/^VmRSS/ {print $2}' "/proc/$spid/status")
made=0
failed=0
for _ in $(seq 100); do
  left=$(( alive - made ))
  (( left > 0 && failed == 0 )) || break
  sed "s/QUOTA/$(( (left + wrk_threads - 1) / wrk_threads ))/" "$work/alive.lua" >"$work/alive-run.lua"
  timeout 60 wrk -t"$wrk_threads" -c16 -d2s -s "$work/alive-run.lua" "$(soap_url)" >"$work/wrk.out" 2>&1 || true
  cat "$work/wrk.out" >>"$work/wrk.log"
  read -r c f < <(awk '/^alive:/ { print $3, $5 }' "$work/wrk.out")
  made=$(( made + ${c:-0} ))
  failed=$(( failed + ${f:-1} ))
done
fd1=$(ls "/proc/$spid/fd" | wc -l)
rss1=$(awk '/^VmRSS/ {print $2}' "/proc/$spid/status")
line="alive: creates $made failures $failed"
echo "$line" | awk -v f0="$fd0" -v f1="$fd1" -v r0="$rss0" -v r1="$rss1" -v ld="$(load)" \
    -v figures="$work/figures" '{ each = $3 > 0 ? (r1 - r0) * 1024 / $3 : 0
  printf "| %d | %d | %d | %d | %d | %.0f | %s |\n", $3, $5, f0, f1, r1 - r0, each, ld
  printf "alive|%d|%d|%d|%.0f\n", $3, $5, f1, each >> figures }'
echo

# --- 4. cost growth: time and peak memory of one QX_Get -----------------------------------------
soap_get "" "" >"$work/all.xml"
echo "#### Cost growth: one QX_Get of every attribute of Disk (fresh server per size)"
echo
echo "- load average at start: $(load)"
echo
echo "best time: the best of single curl requests, each on a new connection (9, or 3 for 100,000"
echo "rows); us/row: that time over the rows. Steady: the mean time of a request and the server's CPU"
echo "time per request while \`wrk -t1 -c1 -d${growth_seconds}s\` repeats it on one kept connection; beyond 10:"
echo "(figure - figure of 10 rows) / (rows - 10), the cost of one more row (the goal takes the steady"
echo "time). Memory: growth of the server's peak resident size over the first request, per row, and"
echo "as a multiple of the row's bytes in the reply; the last column is the growth after all the"
echo "requests, which the worker threads' malloc arenas retain."
echo
echo "| rows | reply bytes | bytes/row | best time ms | us/row | steady ms | beyond 10: us/row | CPU us/request | beyond 10: CPU us/row | peak RSS growth KiB | memory/row B | memory/reply-row | after all KiB | load 1/5/15 |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
post_script "$work/all.xml" "$work/all.lua"
s10=; c10=
for rows in 10 1000 100000; do
  set_rows "$rows"
  stop_server
  start_server
  spid=$(server_process)
  # Warm the server (catalog, hub caches, connection) on a 10-row request of another size.
  curl -s -X POST --data-binary @"$work/get.xml" "$(soap_url)" -o /dev/null
  before=$(awk '/^VmHWM/ {print $2}' "/proc/$spid/status")
  best=
  reps=$(( rows >= 100000 ? 3 : 9 ))
  for i in $(seq "$reps"); do
    t=$(curl -s -X POST --data-binary @"$work/all.xml" "$(soap_url)" -o "$work/all.out" \
          -w '%{time_total}')
    [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }' && best=$t
    [[ $i -eq 1 ]] && after=$(awk '/^VmHWM/ {print $2}' "/proc/$spid/status")
  done
  got=$(grep -c '<ROW>' "$work/all.out" || true)
  [[ $got -eq $rows ]] || { log "server_bench: QX_Get gave $got rows, not $rows"; exit 1; }
  # Steady state on one kept connection: wall time per request and the server's CPU time.
  cpu0=$(awk '{print $14 + $15}' "/proc/$spid/stat")
  timeout 60 wrk -t1 -c1 -d"${growth_seconds}s" -s "$work/all.lua" "$(soap_url)" >"$work/wrk.out"
  cpu1=$(awk '{print $14 + $15}' "/proc/$spid/stat")
  answered=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  bad=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.out")
  [[ -z $bad && $answered -gt 0 ]] || { log "server_bench: wrk of $rows rows: ${bad:-0} non-2xx"; exit 1; }
  after_all=$(awk '/^VmHWM/ {print $2}' "/proc/$spid/status")
  steady=$(awk '/Requests\/sec/ { printf "%.6f", 1 / $2 }' "$work/wrk.out")
  cpu=$(awk -v a="$cpu0" -v b="$cpu1" -v n="$answered" -v t="$(getconf CLK_TCK)" \
          'BEGIN { printf "%.6f", (b - a) / t / n }')
  bytes=$(stat -c %s "$work/all.out")
  head_bytes=$(sed -n '/<ROW>/q;p' "$work/all.out" | wc -c)
  [[ $rows -eq 10 ]] && { s10=$steady; c10=$cpu; }
  awk -v n="$rows" -v b="$bytes" -v h="$head_bytes" -v t="$best" -v s="$steady" -v s10="$s10" \
      -v c="$cpu" -v c10="$c10" -v m0="$before" -v m1="$after" -v m2="$after_all" -v ld="$(load)" \
      -v figures="$work/figures" 'BEGIN {
    rb = (b - 2 * h) / n; if (rb < 1) rb = b / n
    mem = (m1 - m0) * 1024 / n
    marginal = (n > 10 ? (s - s10) * 1e6 / (n - 10) : 0)
    cpuRow = (n > 10 ? (c - c10) * 1e6 / (n - 10) : 0)
    printf "| %d | %d | %.1f | %.2f | %.3f | %.3f | %s | %.0f | %s | %d | %.1f | %.2f | %d | %s |\n",
      n, b, rb, t * 1000, t * 1e6 / n, s * 1000, (n > 10 ? sprintf("%.3f", marginal) : "-"),
      c * 1e6, (n > 10 ? sprintf("%.3f", cpuRow) : "-"), m1 - m0, mem, mem / rb, m2 - m0, ld
    printf "growth|%d|%.4f|%.3f|%.4f\n", n, t * 1e6 / n, mem / rb, marginal >> figures }'
done
echo

# --- 5. editsit through the host against the server ---------------------------------------------
set_rows 15
distribution=$(seq -f 'node%02g:DM' 1 50 | paste -sd,)
edit() {
  WEBSQL_URL="http://127.0.0.1:$server_port/websql" timeout 60 "$websql" editsit \
    -s DEMO_Disk_Full -f -p "$1" >"$work/edit.out" 2>&1
}
wall() {  # best of 5, in ms
  local best= s e t
  for i in 1 2 3 4 5; do
    s=$(date +%s%N); edit "$1" || { cat "$work/edit.out" >&2; exit 1; }; e=$(date +%s%N)
    t=$(( (e - s) / 1000 ))
    [[ -z $best || $t -lt $best ]] && best=$t
  done
  awk -v t="$best" 'BEGIN { printf "%.1f", t / 1000 }'
}
echo "#### editsit through the host against the server (best of 5)"
echo
echo "- load average at start: $(load)"
echo
echo "| change | wall ms | load 1/5/15 |"
echo "|---|---|---|"
echo "| description | $(wall 'DESC=Disk nearly full') | $(load) |"
echo "| distribution of 50 entries | $(wall "DISTRIBUTION=$distribution") | $(load) |"
entries=$(sqlite3 "$store" "SELECT count(*) FROM \"Q9SRV.TOBJACCL\" WHERE OBJNAME = 'DEMO_Disk_Full'")
[[ $entries -eq 50 ]] || { log "server_bench: distribution has $entries entries, not 50"; exit 1; }
echo
stop_server

# --- 7. cold start: from exec to the first answered request -------------------------------------
cat >"$work/cold.py" <<'EOF'
# cold.py PORT REQUEST_FILE -- COMMAND...: starts COMMAND, sends the request (raw HTTP) until a
# 200 comes back, prints the milliseconds from the start, stops the command.
import os, signal, socket, subprocess, sys, time
port, request = int(sys.argv[1]), open(sys.argv[2], "rb").read()
t0 = time.perf_counter()
child = subprocess.Popen(sys.argv[4:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    while time.perf_counter() - t0 < 20:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(request)
                if s.recv(64).startswith(b"HTTP/1.1 200"):
                    print("%.2f" % ((time.perf_counter() - t0) * 1000))
                    sys.exit(0)
        except OSError:
            pass
        time.sleep(0.0002)
    sys.exit(1)
finally:
    child.send_signal(signal.SIGTERM)
    child.wait()
EOF
cold_best() {  # $1 what: nginx or websql; best of 5, in ms
  local best= t port i
  for i in 1 2 3 4 5; do
    port=$(free_port)
    if [[ $1 == nginx ]]; then
      sed "s/listen 127.0.0.1:[0-9]*;/listen 127.0.0.1:$port;/; s|pid .*;|pid $work/cold.pid;|" \
        "$work/nginx.conf" >"$work/cold.conf"
      printf 'GET /websql/reply1.xml HTTP/1.1\r\nHost: x\r\n\r\n' >"$work/cold.req"
      t=$(python3 "$work/cold.py" "$port" "$work/cold.req" -- nginx -c "$work/cold.conf" -p "$work")
    else
      python3 - "$work/get.xml" "$work/cold.req" <<'EOF'
import sys
body = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(b"POST /websql/soap HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
    b"SOAPAction: \"\"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
EOF
      t=$(VWP_LISTEN=127.0.0.1:$port VWP_MAX_RUNNING_PER_CLIENT=${BENCH_RUNNING_PER_CLIENT:-1024} VWP_IO_THREADS=$workers ZWB_HUB_STORES=$work/stores \
          ZWB_DIRECTORY=$www ZWB_TRACE=error python3 "$work/cold.py" "$port" "$work/cold.req" -- \
          "$websql" serve)
    fi
    [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }' && best=$t
  done
  echo "$best"
}
echo "#### Cold start: exec to the first answered request (best of 5)"
echo
echo "- load average at start: $(load)"
echo
echo "| server | request | ms | load 1/5/15 |"
echo "|---|---|---|---|"
cold_n=$(cold_best nginx)
cold_o=$(cold_best websql)
echo "| nginx | GET of the 1-row reply file | $cold_n | $(load) |"
echo "| websql | QX_Get of 1 row | $cold_o | $(load) |"
echo "cold|$cold_n|$cold_o" >>"$work/figures"
echo

# --- the goals ----------------------------------------------------------------------------------
echo "#### Goals"
echo
echo "| figure | goal | measured | met |"
echo "|---|---|---|---|"
awk -F'|' '
  function row(what, goal, figure, ok) {
    printf "| %s | %s | %s | %s |\n", what, goal, figure, ok ? "yes" : "NO" }
  function ratio(what, goal, min) {  # $1 label, $2 conns, $3 nginx, $4 ours, $5 ratio, $7 non-2xx
    row(what " vs nginx, " $2 " conns", ">= " goal,
        sprintf("%.2f (%s / %s req/s)%s", $5, $4, $3, $7 > 0 ? ", non-2xx " $7 : ""),
        $5 >= min && $7 == 0) }
  $1 ~ /^GET / && ($2 == 16 || $2 == 64) { ratio("file " substr($1, 5), "0.90", 0.90) }
  $1 ~ /^QX_Get (1|100) rows/ && ($2 == 16 || $2 == 64) { ratio($1, "0.45", 0.45) }
  $1 ~ /^QX_Get 10000 rows/ && ($2 == 16 || $2 == 64) { ratio($1, "0.25", 0.25) }
  $1 == "limit" {
    row("QX_Get " $2 " rows vs its limit, 1 conn", ($2 == 10000 ? ">= 0.75" : "(shown)"),
        sprintf("%.2f (%s / %s req/s)%s", $5, $4, $3, $6 > 0 ? ", non-2xx " $6 : ""),
        ($2 != 10000 || $5 >= 0.75) && $6 == 0) }
  $1 == "growth" { us[$2] = $5; mem[$2] = $4 }
  $1 == "persist" && $2 == 16 { pc = $3; pr = $4; pf = $5 }
  $1 == "alive" { an = $2; af = $3; afd = $4; aeach = $5 }
  $1 == "cold" { cn = $2; co = $3 }
  END {
    if ((1000 in us) && (100000 in us) && us[1000] > 0) {
      d = us[100000] / us[1000]
      row("per-row cost beyond the first 10 rows", "constant within 20% from 1,000 to 100,000",
          sprintf("%.3f -> %.3f us/row (%+.0f%%)", us[1000], us[100000], (d - 1) * 100),
          d >= 0.8 && d <= 1.2)
    }
    if (an != "")
      row("persisted requests alive at once", "100,000 within 1,024 descriptors, <= 2 KB each",
          sprintf("%d alive, %d failures, %d descriptors, %d B each", an, af, afd, aeach),
          an >= 100000 && af == 0 && afd <= 1024 && aeach <= 2048)
    if (pc != "")
      row("persisted create + resume, 16 conns", "no failure",
          sprintf("%d creates, %d resumes, %d failures", pc, pr, pf), pf == 0 && pc > 0)
    if (100000 in mem)
      row("memory per row of a 100,000-row reply", "<= 1.5 x the row bytes",
          sprintf("%.2f x", mem[100000]), mem[100000] <= 1.5)
    if (cn > 0)
      row("cold start to the first answered QX_Get", "<= 1.5 x nginx",
          sprintf("%.2f x (%s / %s ms)", co / cn, co, cn), co / cn <= 1.5)
  }' "$work/figures"
echo
