#!/usr/bin/env bash
# Starts the server on the embedded demo hub from a release build tree. Run from the checkout:
# the state (hub stores, hub list, exports) goes to ./websql-state unless ZWB_STATE_DIRECTORY
# says otherwise; the served files and data come from the build tree's share/websql.
set -euo pipefail
build=${1:-build/release}
if [ ! -x "$build/tools/websql/websql" ]; then
  echo "websql is not built yet ($build/tools/websql/websql)"; exit 1
fi
export ZWB_STATE_DIRECTORY=${ZWB_STATE_DIRECTORY:-./websql-state}
exec "$build/tools/websql/websql" serve
