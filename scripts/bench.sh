#!/usr/bin/env bash
# Runs every benchmark of a release build tree and writes bench/results/latest.md.
set -euo pipefail
build=${1:-build/release}
out=bench/results/latest.md
mkdir -p bench/results
# The HTTP benchmark's echo server is a test program; a release tree built without tests gets
# it from a side tree that builds that one target.
echo_server=$build/tests/vwp1/vwp1_echo_server
if [ ! -x "$echo_server" ]; then
  side=$build-echo
  cmake -S . -B "$side" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWEBSQL_TESTS=ON -DWEBSQL_BENCH=OFF \
    >/dev/null && cmake --build "$side" --target vwp1_echo_server >/dev/null &&
    echo_server=$side/tests/vwp1/vwp1_echo_server || echo "bench: the echo server did not build" >&2
fi
export ECHO_SERVER=$echo_server
{
  echo "# Benchmark results"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- machine: $(uname -srm), $(nproc) CPUs, $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo)"
  echo "- compiler: $(c++ --version | head -1)"
  echo "- command: make bench (scripts/bench.sh $build); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  for bin in "$build"/bench/*_bench; do
    [ -x "$bin" ] || continue
    echo "## $(basename "$bin")"
    echo
    echo '```'
    "$bin" --benchmark_min_time=0.5 --benchmark_color=false 2>&1 | grep -v '^\*\*\*' || true
    echo '```'
    echo
  done
  for script in bench/*_bench.sh; do
    [ -f "$script" ] || continue
    echo "## $(basename "$script")"
    echo
    # A script whose output is already markdown (it says so in a comment) is not fenced; its
    # per-run lines on standard error go to the terminal only.
    fence='```'
    grep -q '^# Output: markdown' "$script" && fence=
    [ -z "$fence" ] || echo "$fence"
    rc=0
    if [ -z "$fence" ]; then
      BUILD="$build" timeout 900 bash "$script" "$build" || rc=$?
    else
      BUILD="$build" timeout 900 bash "$script" "$build" 2>&1 || rc=$?
    fi
    [ "$rc" -eq 0 ] || echo "($(basename "$script") failed: status $rc)"
    [ -z "$fence" ] || echo "$fence"
    echo
  done
} | tee "$out"
bash scripts/bench-goals.sh "$out"
echo
echo "== summary (goals of the whole-server benchmark) =="
awk '/^#### Goals/ { f = 1; next } f && /^\|/ { print } f && /^$/ && n++ > 0 { f = 0 }' "$out"
echo "bench: results written to $out"
