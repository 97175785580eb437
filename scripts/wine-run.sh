#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the Windows share-server or share-client under Wine, by hand, in a
# private Wine prefix kept for this checkout, so that programs started from
# two terminals meet:
#
#   terminal 1:  bash scripts/wine-run.sh server [OPTION]...
#   terminal 2:  bash scripts/wine-run.sh client
#   afterwards:  bash scripts/wine-run.sh stop     (ends every program of the prefix)
#
# The programs are those of the windows preset's build tree (cmake --preset
# windows && cmake --build --preset windows), or of SHARE_WINDOWS_BUILD_DIR.
# The prefix is build/wine-prefix, or SHARE_WINE_PREFIX (an absolute path); it
# is made the first time (some 10-20 s) and kept; rm -rf it to start afresh.
# Debian's wine64 puts no `wine` on PATH: scripts/wine-env.sh finds the loader
# (/usr/lib/wine/wine64, or SHARE_WINE).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    echo "usage: $0 server [OPTION]... | client | stop" >&2
    exit 2
}
[[ $# -ge 1 ]] || usage
what=$1
shift

build=${SHARE_WINDOWS_BUILD_DIR:-$root/build/windows}
prefix=${SHARE_WINE_PREFIX:-$root/build/wine-prefix}
[[ $prefix == /* ]] || { echo "wine-run: SHARE_WINE_PREFIX must be an absolute path" >&2; exit 2; }

case $what in
    server) program=$build/server/share-server.exe ;;
    client) program=$build/client/share-client.exe ;;
    stop)
        [[ -d $prefix ]] || exit 0
        exec bash "$root/scripts/wine-env.sh" --prefix "$prefix" -- bash -c '"$WINESERVER" -k || true'
        ;;
    *) usage ;;
esac
if [[ ! -f $program ]]; then
    echo "wine-run: $program does not exist: build the windows preset first" >&2
    echo "wine-run: (cmake --preset windows && cmake --build --preset windows)" >&2
    exit 1
fi

exec bash "$root/scripts/wine-env.sh" --prefix "$prefix" -- \
    bash -c 'exec "$WINE" "$0" "$@"' "$program" "$@"
