#!/usr/bin/env bash
# Appends the goals of the library benchmarks to a results file of scripts/bench.sh, each
# figure read from that file's own run: parseMessage beside bare expat (xml_bench) and the SQL
# client's fetch beside bare sqlite3_step (client_bench).
set -euo pipefail
out=${1:-bench/results/latest.md}
parse=$(grep -o 'parse_vs_expat [0-9.]*' "$out" | tail -1 | awk '{print $2}')
fetch=$(grep -o 'client_vs_bare=[0-9.]*' "$out" | tail -1 | cut -d= -f2)
nomutex=$(grep -o 'client_vs_bare_nomutex=[0-9.]*' "$out" | tail -1 | cut -d= -f2)
met() { awk -v v="$1" -v g="$2" 'BEGIN { print (v != "" && v + 0 >= g) ? "yes" : "NO" }'; }
{
  echo "## library goals"
  echo
  echo "#### Goals"
  echo
  echo "| figure | goal | measured | met |"
  echo "|---|---|---|---|"
  echo "| \`parseMessage\` vs bare expat, 10 MB | >= 0.70 | ${parse:-none} | $(met "$parse" 0.70) |"
  printf '| SQL client fetch vs bare `sqlite3_step`, 1M rows | >= 0.95 | %.2f (%.2f beside a bare pass without SQLite'"'"'s mutexes) | %s |\n' \
    "${fetch:-0}" "${nomutex:-0}" "$(met "$fetch" 0.95)"
  echo
} | tee -a "$out"
