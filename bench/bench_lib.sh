# Shared by the whole-server benchmark scripts (sourced, not run): tool checks, a temporary
# working directory whose processes are stopped on exit, free ports and waiting for a
# listener, one websql server at a time and the demo rows. The caller sets `bench_name` (and
# `websql`, and `workers` when the server gets that many network threads) before sourcing.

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

log() { echo "$*" >&2; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# start_server [VAR=value...]: websql serve on a free port, stores in $work/stores, files in
# ${server_www:-$work/www}; FD_LIMIT bounds its descriptors. All load comes from one address,
# so the per-client bound on running requests is lifted (BENCH_RUNNING_PER_CLIENT): the peers
# it is measured beside have none.
server_pid=
server_port=
start_server() {
  server_port=$(free_port)
  ${FD_LIMIT:+prlimit --nofile=$FD_LIMIT --} env "$@" VWP_LISTEN=127.0.0.1:$server_port \
    VWP_MAX_RUNNING_PER_CLIENT=${BENCH_RUNNING_PER_CLIENT:-1024} ${workers:+VWP_IO_THREADS=$workers} \
    ZWB_HUB_STORES=$work/stores ZWB_DIRECTORY=${server_www:-$work/www} \
    ZWB_TRACE=${SERVER_TRACE:-error} timeout 1800 "$websql" serve >>"$work/serve.out" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
  wait_port "$server_port"
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
# The process id of the server itself (the child of timeout).
server_process() { pgrep -P "$server_pid" | head -1; }

# DEMO.DISKS of the store file $store gets exactly N rows.
set_rows() {
  sqlite3 "$store" >/dev/null <<SQL
PRAGMA busy_timeout = 10000;
BEGIN;
DELETE FROM "DEMO.DISKS";
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
INSERT INTO "DEMO.DISKS" (ORIGINNODE, TIMESTAMP, MOUNTPT, FSTYPE, TOTALMB, FREEMB, PCTUSED, INODEPCT)
  SELECT 'alpha:DM', '1261222120000000', '/mnt/volume' || i, 'ext4', 102400, 1024 + i % 50000,
         i % 100, (i * 7) % 100 FROM n;
COMMIT;
SQL
}
