#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The two-terminal route of scripts/wine-run.sh, without the terminals: a
# server started by one command and a client by another, each in a shell of
# its own, meet in the one kept prefix, and `stop` ends what is left.
#   wine-run-test.sh WINDOWS_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "wine-run-test: $*" >&2; exit 1; }

export SHARE_WINDOWS_BUILD_DIR=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/share-wine-run.XXXXXX")
export SHARE_WINE_PREFIX=$work/prefix
server_pid=
clean_up() {
    bash "$root/scripts/wine-run.sh" stop >/dev/null 2>&1 || true
    if [[ -n $server_pid ]]; then
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap clean_up EXIT

# The server as the first terminal would run it; it ends by itself in any case.
bash "$root/scripts/wine-run.sh" server --exit-after=300 >"$work/server.out" 2>&1 </dev/null &
server_pid=$!
for _ in $(seq 1200); do
    grep -q 'share-server: ready' "$work/server.out" && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.out" >&2; fail "the server ended"; }
    sleep 0.1
done
grep -q 'share-server: ready' "$work/server.out" || fail "the server is not ready after 120 s"

# The client as the second terminal would run it.
out=$(printf 'hello from wine-run\nexit\n' | timeout 120 bash "$root/scripts/wine-run.sh" client) ||
    fail "the client ended with status $?: $out"
grep -qF '[server] hello from wine-run' <<<"$out" || fail "no reply in the client's output: $out"

# The prefix is kept for the next command.
[[ -f $SHARE_WINE_PREFIX/.share-prepared ]] || fail "the prefix was not kept"
bash "$root/scripts/wine-run.sh" stop
wait "$server_pid" || true
server_pid=
echo "wine-run-test: a server and a client started apart met in the kept prefix"
