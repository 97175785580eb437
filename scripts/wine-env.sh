#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one command inside a private Wine environment made for it, so that the
# Windows builds of the programs can be run as `"$WINE" prog.exe`.
#
#   scripts/wine-env.sh [--dir DIR | --prefix PREFIX] -- COMMAND [ARG...]
#
# - Makes a fresh WINEPREFIX (under DIR, default $TMPDIR or /tmp) and prepares
#   it once (the slow part, some 10-20 s).
# - Starts that prefix's wineserver, kept running for the whole command so
#   that each program starts in a fraction of a second.
# - Exports WINE (the wine64 loader), WINESERVER, WINEPREFIX, WINEDEBUG=-all
#   and WINEDLLOVERRIDES="mscoree,mshtml=" (no Mono or Gecko installer) to
#   COMMAND.
# - At the end, however COMMAND ends, stops that wineserver and every Wine
#   process it serves, and removes the prefix. A watchdog outside the process
#   tree does the same should this script itself be killed (a test time-out).
#
# With --prefix PREFIX (an absolute path) the prefix is PREFIX instead, kept
# for the next command: made and prepared the first time only, never removed,
# and its wineserver left to end by itself 30 s after its last program. Two
# commands run at once with the same PREFIX (two terminals) share one
# wineserver, so their programs see each other's named objects.
# scripts/wine-run.sh runs the programs that way.
#
# Exits with COMMAND's status, or 1 with a message when Wine is not installed:
# a missing Wine is a failure, never a pass.
#
# SHARE_WINE=/path/to/wine64 picks another loader (its wineserver is looked for
# beside it, then on PATH).
set -euo pipefail

usage() {
    echo "usage: $0 [--dir DIR | --prefix /ABSOLUTE/PREFIX] -- COMMAND [ARG...]" >&2
    exit 2
}

base_dir=${TMPDIR:-/tmp}
kept_prefix=
while [[ $# -gt 0 ]]; do
    case $1 in
        --dir) [[ $# -ge 2 ]] || usage; base_dir=$2; shift 2 ;;
        --prefix) [[ $# -ge 2 && $2 == /* ]] || usage; kept_prefix=$2; shift 2 ;;
        --) shift; break ;;
        *) usage ;;
    esac
done
[[ $# -ge 1 ]] || usage

find_wine() {
    local candidate
    for candidate in "${SHARE_WINE:-}" /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
        if [[ -n $candidate && -x $candidate ]]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

find_wineserver() {
    local dir candidate
    dir=$(dirname "$1")
    for candidate in "$dir/wineserver64" "$dir/wineserver" "$(command -v wineserver || true)"; do
        if [[ -n $candidate && -x $candidate ]]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

if ! WINE=$(find_wine); then
    echo "wine-env: Wine is not installed (no /usr/lib/wine/wine64, no wine64 on PATH)." >&2
    echo "wine-env: install the Debian package wine64 (apt-get install wine64); the Wine tests" >&2
    echo "wine-env: cannot pass without it." >&2
    exit 1
fi
if ! WINESERVER=$(find_wineserver "$WINE"); then
    echo "wine-env: no wineserver found beside $WINE or on PATH." >&2
    exit 1
fi

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# No display: Wine must not try to open windows.
unset DISPLAY WAYLAND_DISPLAY

if [[ -n $kept_prefix ]]; then
    WINEPREFIX=$kept_prefix
    export WINE WINESERVER WINEPREFIX
    mkdir -p "$(dirname "$WINEPREFIX")"
    # One command at a time prepares the prefix; the others wait for it.
    exec 8>"$WINEPREFIX.lock"
    flock -w 300 8 || { echo "wine-env: $WINEPREFIX.lock is held for too long." >&2; exit 1; }
    # Its wineserver, if none runs yet (one that does is kept: it serves the
    # other terminal's programs).
    "$WINESERVER" -p30 </dev/null >/dev/null 2>&1 8>&- || true
    # (The wineserver writes the registry only later: a file of ours marks a
    # prefix that wineboot has prepared.)
    if [[ ! -f $WINEPREFIX/.share-prepared ]]; then
        echo "wine-env: preparing the Wine prefix $WINEPREFIX (once, some 10-20 s)" >&2
        if ! timeout 300 "$WINE" wineboot --init </dev/null >/dev/null 2>&1 8>&-; then
            echo "wine-env: preparing the Wine prefix failed (wineboot --init)." >&2
            exit 1
        fi
        touch "$WINEPREFIX/.share-prepared"
    fi
    exec 8>&-
    "$@"
    exit
fi

mkdir -p "$base_dir"
WINEPREFIX=$(mktemp -d "$base_dir/wineprefix.XXXXXX")
export WINE WINESERVER WINEPREFIX

# Stops the prefix's server with all its processes, then removes the prefix.
# Safe to run twice (the script and the watchdog may race for it).
stop_wine() {
    if [[ -d $WINEPREFIX ]]; then
        "$WINESERVER" -k >/dev/null 2>&1 || true
        timeout 20 "$WINESERVER" -w >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
    fi
}
export -f stop_wine

# The watchdog runs detached (its parent is gone at once, so a kill of this
# script's process tree does not reach it) and with no inherited output, so
# nothing waits for it. It ends as soon as the prefix is gone, or cleans up
# itself once this script has disappeared.
owner=$$
(setsid bash -c '
    while kill -0 '"$owner"' 2>/dev/null && [[ -d $WINEPREFIX ]]; do sleep 0.5; done
    stop_wine' </dev/null >/dev/null 2>&1 &)

trap stop_wine EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The server goes first, with no output of ours: Wine would otherwise start it
# from the first program, which hands it that program's stdout and stderr. It
# lingers 30 s after the last Wine process, so that a crash of this script
# leaves nothing running for long even without the watchdog.
"$WINESERVER" -p30 </dev/null >/dev/null 2>&1
start=$SECONDS
if ! timeout 300 "$WINE" wineboot --init </dev/null >/dev/null 2>&1; then
    echo "wine-env: preparing the Wine prefix failed (wineboot --init)." >&2
    exit 1
fi
echo "wine-env: prefix ready in $((SECONDS - start)) s" >&2

status=0
"$@" || status=$?
exit "$status"
