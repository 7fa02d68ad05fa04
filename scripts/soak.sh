#!/usr/bin/env bash
# Mixed load against the server built with AddressSanitizer, then with ThreadSanitizer.
# Not part of `make test`. SOAK_ASAN_SECONDS (default 600) and SOAK_TSAN_SECONDS (default 300)
# set the durations (0 skips a build); SOAK_CLIENTS the number of concurrent clients and
# SOAK_SLOW_CLIENTS the number of slow clients trickling request heads (default 200).
set -euo pipefail
build=${1:-build}
asan=${SOAK_ASAN_SECONDS:-600}
tsan=${SOAK_TSAN_SECONDS:-300}
jobs=$(nproc)
status=0
run() {  # type dir seconds
  local type=$1 dir=$2 seconds=$3
  [ "$seconds" -gt 0 ] || return 0
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DWEBSQL_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target websql >/dev/null
  echo "soak: $type build, ${seconds}s"
  /usr/bin/python3 tests/security/soak.py "$dir/tools/websql/websql" "$seconds" || status=1
}
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run Asan "$build/asan" "$asan"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run Tsan "$build/tsan" "$tsan"
exit $status
