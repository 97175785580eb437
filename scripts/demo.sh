#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the client and the reference server, starts the server in the
# background, runs the client in this terminal, and stops the server when the
# client ends. Usage: bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build
cmake --preset release -DSHARE_BUILD_TESTS=OFF -DSHARE_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release --target share-client share-server

# A private object store, so the demo never meets another run's objects.
store=$(mktemp -d "${TMPDIR:-/tmp}/share-demo.XXXXXX")
export WIN32_OBJECTS_DIR="$store"
server_log="$store/server.out"

build/release/server/share-server --exit-after=86400 >"$server_log" 2>&1 &
server_pid=$!
cleanup() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  rm -rf "$store"
}
trap cleanup EXIT

for _ in $(seq 100); do
  grep -q 'share-server: ready' "$server_log" 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then cat "$server_log" >&2; exit 1; fi
  sleep 0.05
done

echo "(demo: share-server is running as process $server_pid; type lines, then Exit)"
status=0
build/release/client/share-client || status=$?
exit "$status"
