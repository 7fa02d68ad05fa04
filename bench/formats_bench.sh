#!/usr/bin/env bash
# The result forms of a GET data request side by side, on the demo application's DEMO.DISKS
# with 100 and 10,000 rows: the XML document, JSON and CSV (requests/s and p50/p99 latency over
# one keep-alive connection and 16), with the SOAP QX_Get of the same rows for reference; then
# the peak memory growth of the server for one answer of 100,000 rows in each form.
#
#   bench/formats_bench.sh [build-dir]        (default build/release)
# Settings: DURATION seconds per wrk run (5), CONNECTIONS ("1 16").
# Output: markdown (tables on standard output, each wrk run on standard error).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD:-$root/build/release}}
websql=$build/tools/websql/websql
duration=${DURATION:-5}
connections=${CONNECTIONS:-1 16}

bench_name=formats_bench
# shellcheck source=bench/bench_lib.sh
. "$root/bench/bench_lib.sh"
require_tools wrk python3 sqlite3 curl
[[ -x $websql ]] || { echo "formats_bench: no websql at $websql" >&2; exit 2; }
trap "exit 1" INT TERM

mkdir -p "$work/www" "$work/stores"
cp -r "$root/www/." "$work/www/"

start_server
store=$work/stores/quorvex.db
[[ -f $store ]] || { log "formats_bench: the demo store was not made"; exit 1; }
get_url() { echo "http://127.0.0.1:$server_port/websql/?action=start&table=DEMO.DISKS$1"; }
soap_body=$work/soap.xml
printf '%s' '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body><QX_Get><object>Disk</object></QX_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>' >"$soap_body"
python3 - "$soap_body" "$work/post.lua" <<'PY'
import sys
body = open(sys.argv[1]).read()
open(sys.argv[2], "w").write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "text/xml"\n'
                             'wrk.body = [==[' + body + ']==]\n')
PY

# One wrk run: "requests/s p50 p99".
measure() {  # $1 connections, $2 URL, [$3 wrk script]
  local script=()
  [[ -n ${3:-} ]] && script=(-s "$3")
  local threads=$(( $1 < 4 ? $1 : 4 ))
  local out
  out=$(wrk -t"$threads" -c"$1" -d"${duration}s" --latency "${script[@]}" "$2" 2>&1 || true)
  log "$out"
  python3 - "$out" <<'PY'
import re, sys
t = sys.argv[1]
rps = re.search(r"Requests/sec:\s+([\d.]+)", t)
def lat(p):
    m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)" % p, t, re.M)
    if not m:
        return "n/a"
    v, u = float(m.group(1)), m.group(2)
    return "%.2f ms" % (v / 1000 if u == "us" else v * 1000 if u == "s" else v)
errors = re.search(r"Socket errors:.*|Non-2xx.*", t)
print("%s | %s | %s%s" % ("%.0f" % float(rps.group(1)) if rps else "n/a", lat("50"), lat("99"),
                          " (%s)" % errors.group(0).strip() if errors else ""))
PY
}

echo "### Result forms of a GET (wrk -d${duration}s)"
echo
echo "| rows | form | bytes | connections | requests/s | p50 | p99 |"
echo "|---:|---|---:|---:|---:|---:|---:|"
for rows in 100 10000; do
  set_rows "$rows"
  for form in xml json csv soap; do
    case $form in
      xml) url=$(get_url ""); lua= ;;
      soap) url="http://127.0.0.1:$server_port/websql/soap"; lua=$work/post.lua ;;
      *) url=$(get_url "&format=$form"); lua= ;;
    esac
    if [[ $form == soap ]]; then
      bytes=$(curl -s -X POST -H 'Content-Type: text/xml' --data-binary @"$soap_body" "$url" | wc -c)
    else
      bytes=$(curl -s "$url" | wc -c)
    fi
    for c in $connections; do
      echo "| $rows | ${form/soap/SOAP QX_Get (XML)} | $bytes | $c | $(measure "$c" "$url" "$lua") |"
    done
  done
done
echo

# Peak memory growth of one answer of 100,000 rows, a fresh server per form.
echo "### Peak memory growth of one 100,000-row answer"
echo
echo "| form | bytes | peak RSS growth |"
echo "|---|---:|---:|"
set_rows 100000
for form in xml json csv; do
  stop_server
  start_server
  pid=$(server_process)
  before=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  suffix=; [[ $form == xml ]] || suffix="&format=$form"
  bytes=$(curl -s "$(get_url "$suffix")" | wc -c)
  after=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  echo "| $form | $bytes | $(( after - before )) KiB |"
done
stop_server
