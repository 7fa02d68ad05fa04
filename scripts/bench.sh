#!/usr/bin/env bash
# Runs every benchmark of a release build tree and writes bench/results/latest.md.
set -euo pipefail
build=${1:-build/release}
out=bench/results/latest.md
mkdir -p bench/results
{
  echo "# Benchmark results"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- machine: $(uname -srm), $(nproc) CPUs, $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo)"
  echo "- compiler: $(c++ --version | head -1)"
  echo
  for bin in "$build"/bench/*_bench; do
    [ -x "$bin" ] || continue
    echo "## $(basename "$bin")"
    echo
    echo '```'
    "$bin" --benchmark_min_time=0.5 2>&1 | grep -v '^\*\*\*' || true
    echo '```'
    echo
  done
  for script in bench/*_bench.sh; do
    [ -f "$script" ] || continue
    echo "## $(basename "$script")"
    echo
    echo '```'
    BUILD="$build" timeout 600 bash "$script" 2>&1 || true
    echo '```'
    echo
  done
} | tee "$out"
echo "bench: results written to $out"
