#!/usr/bin/env bash
# Replies that leave as they are made, measured on one `websql serve` on loopback in one run:
#   1. memory growth of a 100,000-row reply, SOAP QX_Get (XML) and GET format=json: the growth
#      of the server's peak resident size (VmHWM) over the first request, and of its resident
#      size (VmRSS) after three more, each against the reply's bytes (goal: <= 0.25 of them);
#   2. time to the first byte of a 100,000-row QX_Get against that of a 10-row one of the same
#      table, the two alternated and the best of each taken (goal: <= 2 times).
#
#   bench/stream_bench.sh [build-dir]        (default build/release)
# Settings: REPS (7) alternations of the time to the first byte.
# The rows live in a store made in a temporary directory; nothing of the checkout is changed.
# Output: markdown (tables on standard output).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD:-$root/build/release}}
websql=$build/tools/websql/websql
reps=${REPS:-7}

bench_name=stream_bench
# shellcheck source=bench/bench_lib.sh
. "$root/bench/bench_lib.sh"
require_tools python3 sqlite3 curl
[[ -x $websql ]] || { echo "stream_bench: no websql at $websql" >&2; exit 2; }
trap "exit 1" INT TERM


mkdir -p "$work/www" "$work/stores"
status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$spid/status"; }

start_server
store=$work/stores/quorvex.db
[[ -f $store ]] || { log "stream_bench: the demo store was not made"; exit 1; }
# 100,000 rows of alpha:DM and 10 of beta:DM, found through an index of the bench store.
sqlite3 "$store" >/dev/null <<EOF
PRAGMA busy_timeout = 10000;
BEGIN;
DELETE FROM "DEMO.DISKS";
CREATE INDEX IF NOT EXISTS bench_disks_node ON "DEMO.DISKS" (ORIGINNODE);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100010)
INSERT INTO "DEMO.DISKS" (ORIGINNODE, TIMESTAMP, MOUNTPT, FSTYPE, TOTALMB, FREEMB, PCTUSED, INODEPCT)
  SELECT CASE WHEN i <= 100000 THEN 'alpha:DM' ELSE 'beta:DM' END, '1261222120000000',
         '/mnt/volume' || i, 'ext4', 102400, 1024 + i % 50000, i % 100, (i * 7) % 100 FROM n;
COMMIT;
EOF
stop_server
start_server
spid=$(server_process)

soap_get() {  # $1 filter
  printf '%s' "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><QX_Get><object>Disk</object><filter>$1</filter></QX_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>"
}
soap_get "ORIGINNODE;EQ;alpha:DM" >"$work/big.xml"
soap_get "ORIGINNODE;EQ;beta:DM" >"$work/small.xml"
# A pass over every row (no index on the mount point) that answers none: warms the store's
# page cache without a large reply.
soap_get "MOUNTPT;EQ;/none" >"$work/warm.xml"
soap() {  # $1 request file, $2 output file; prints time to the first byte in seconds
  curl -s -X POST -H 'Content-Type: text/xml' --data-binary @"$1" \
    "http://127.0.0.1:$server_port/websql/soap" -o "$2" -w '%{http_code} %{time_starttransfer}\n'
}
json_url() {  # $1 filter
  echo "http://127.0.0.1:$server_port/websql/?action=start&table=DEMO.DISKS&filter=$1&format=json"
}
json() { curl -s "$(json_url "ORIGINNODE;EQ;alpha:DM")" -o "$1" -w '%{http_code} %{time_starttransfer}\n'; }
ok() {  # $1 "code time" line; prints the time, or fails on a non-2xx answer
  read -r code t <<<"$1"
  [[ $code == 2* ]] || { log "stream_bench: answer $code"; exit 1; }
  echo "$t"
}

# Warm the catalog, the hub's connection and the store's pages.
ok "$(soap "$work/small.xml" "$work/small.out")" >/dev/null
ok "$(soap "$work/big.xml" /dev/null)" >/dev/null
stop_server

# --- 1. memory growth ------------------------------------------------------------------------
memory_row() {  # $1 label, $2 command that writes the reply to its file argument, $3 xml|json
  start_server
  spid=$(server_process)
  ok "$(soap "$work/warm.xml" /dev/null)" >/dev/null
  ok "$(curl -s "$(json_url "MOUNTPT;EQ;/none")" -o /dev/null -w '%{http_code} 0\n')" >/dev/null
  local hwm0 rss0 hwm1 rss1 bytes rows
  hwm0=$(status_kib VmHWM)
  rss0=$(status_kib VmRSS)
  ok "$($2 "$work/reply.out")" >/dev/null
  hwm1=$(status_kib VmHWM)
  for _ in 1 2 3; do ok "$($2 /dev/null)" >/dev/null; done
  rss1=$(status_kib VmRSS)
  bytes=$(stat -c %s "$work/reply.out")
  if [[ $3 == xml ]]; then
    rows=$(grep -c '<ROW>' "$work/reply.out" || true)
  else
    rows=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["rows"]))' \
      "$work/reply.out")
  fi
  [[ $rows -eq 100000 ]] || { log "stream_bench: $1 gave $rows rows"; exit 1; }
  awk -v what="$1" -v b="$bytes" -v h0="$hwm0" -v h1="$hwm1" -v r0="$rss0" -v r1="$rss1" \
      -v ld="$(load)" -v figures="$work/figures" 'BEGIN {
    peak = (h1 - h0) * 1024 / b; after = (r1 - r0) * 1024 / b
    printf "| %s | %d | %d | %.3f | %d | %.3f | %s |\n", what, b, h1 - h0, peak, r1 - r0, after, ld
    printf "memory|%s|%.3f|%.3f\n", what, peak, after >> figures }'
  stop_server
}
echo "#### Memory of a 100,000-row reply (fresh server each, warmed on a pass over the rows that answers none)"
echo
echo "- load average at start: $(load)"
echo
echo "| reply | bytes | peak RSS growth KiB | of the reply | RSS growth after 3 more KiB | of the reply | load 1/5/15 |"
echo "|---|---|---|---|---|---|---|"
memory_row "QX_Get XML" "soap $work/big.xml" xml
memory_row "GET JSON" json json
echo

# --- 2. time to the first byte ---------------------------------------------------------------
start_server
ok "$(soap "$work/small.xml" /dev/null)" >/dev/null
best_small=
best_big=
for _ in $(seq "$reps"); do
  t=$(ok "$(soap "$work/small.xml" /dev/null)")
  [[ -z $best_small ]] || awk -v a="$t" -v b="$best_small" 'BEGIN { exit !(a < b) }' && best_small=$t
  t=$(ok "$(soap "$work/big.xml" /dev/null)")
  [[ -z $best_big ]] || awk -v a="$t" -v b="$best_big" 'BEGIN { exit !(a < b) }' && best_big=$t
done
stop_server
echo "#### Time to the first byte (best of $reps, alternated)"
echo
echo "| reply | first byte ms | load 1/5/15 |"
echo "|---|---|---|"
echo "| QX_Get 10 rows | $(awk -v t="$best_small" 'BEGIN { printf "%.2f", t * 1000 }') | $(load) |"
echo "| QX_Get 100,000 rows | $(awk -v t="$best_big" 'BEGIN { printf "%.2f", t * 1000 }') | $(load) |"
echo "ttfb|$best_small|$best_big" >>"$work/figures"
echo

echo "#### Goals"
echo
echo "| figure | goal | measured | met |"
echo "|---|---|---|---|"
awk -F'|' '
  function row(what, goal, figure, ok) {
    printf "| %s | %s | %s | %s |\n", what, goal, figure, ok ? "yes" : "NO" }
  $1 == "memory" {
    row("memory growth of a 100,000-row " $2, "<= 0.25x the reply, and flat after it",
        sprintf("peak %.3fx, after 3 more %.3fx", $3, $4), $3 <= 0.25 && $4 <= 0.25) }
  $1 == "ttfb" {
    row("time to the first byte of a 100,000-row reply", "<= 2x that of a 10-row reply",
        sprintf("%.2fx (%.2f / %.2f ms)", $3 / $2, $3 * 1000, $2 * 1000), $3 <= 2 * $2) }
' "$work/figures"
echo
