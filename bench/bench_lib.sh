# Shared by the whole-server benchmark scripts (sourced, not run): tool checks, a temporary
# working directory whose processes are stopped on exit, free ports and waiting for a
# listener. The caller sets `bench_name` before sourcing.

require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$bench_name: $tool is not installed" >&2; exit 2; }
  done
}

work=$(mktemp -d "/tmp/$bench_name.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits up to 20 s until something listens on port $1.
wait_port() {
  for _ in $(seq 200); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$1)))" && return 0
    sleep 0.1
  done
  echo "$bench_name: nothing listens on port $1" >&2
  exit 1
}
