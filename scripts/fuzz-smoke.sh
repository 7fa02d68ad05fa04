#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each briefly from its committed seed corpus.
# Skipped when clang is not installed. FUZZ_SECONDS sets the time per target.
set -euo pipefail
build=${1:-build}
seconds=${FUZZ_SECONDS:-30}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz-smoke: clang not found, skipped"; exit 0
fi
shopt -s nullglob
targets=(fuzz/*_fuzz.cpp)
[ ${#targets[@]} -gt 0 ] || exit 0
make --no-print-directory fuzz BUILD="$build" >/dev/null
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  corpus="fuzz/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzz-smoke: $name for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/fuzz/$name" -max_total_time="$seconds" \
    -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$work.log" 2>&1 \
    || { tail -50 "$work.log"; rm -rf "$work"; exit 1; }
  rm -rf "$work" "$work.log"
done
