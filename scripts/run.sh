#!/usr/bin/env bash
# Starts the server on the embedded demo hub from a release build tree.
set -euo pipefail
build=${1:-build/release}
if [ ! -x "$build/tools/websql/websql" ]; then
  echo "websql is not built yet ($build/tools/websql/websql)"; exit 1
fi
exec "$build/tools/websql/websql" serve
