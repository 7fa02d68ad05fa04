#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS (default 30) from a copy of
# its committed seed corpus, all targets side by side so the step stays short. Skipped when
# clang is not installed. A crash fails the step and leaves its input in fuzz-crashes/.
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
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
names=()
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  corpus="fuzz/corpus/${name%_fuzz}"
  mkdir -p "$work/$name/corpus" "$work/$name/crash"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work/$name/corpus"/ 2>/dev/null || true
  echo "fuzz-smoke: $name for ${seconds}s"
  dict=(); [ -f "fuzz/${name%_fuzz}.dict" ] && dict=(-dict="fuzz/${name%_fuzz}.dict")
  ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/fuzz/$name" -max_total_time="$seconds" "${dict[@]}" \
    -rss_limit_mb=2048 -print_final_stats=0 -artifact_prefix="$work/$name/crash/" \
    "$work/$name/corpus" >"$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    name=${names[$i]}
    echo "fuzz-smoke: $name failed"
    tail -50 "$work/$name.log"
    mkdir -p fuzz-crashes
    cp "$work/$name/crash"/* fuzz-crashes/ 2>/dev/null || true
    failed=1
  fi
done
exit $failed
