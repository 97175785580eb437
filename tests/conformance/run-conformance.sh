#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the conformance program and compares answers.
#
#   run-conformance.sh --linux EXE [--windows EXE] [--expected FILE] [--departures FILE]
#                      --work DIR
#
# --linux EXE     the native build, run against a fresh private object store
# --windows EXE   the Windows build, run with "$WINE" (scripts/wine-env.sh
#                 provides it): the reference
# --expected FILE the transcript of an earlier Windows run (wine-transcript.txt):
#                 the reference when there is no --windows; with --windows,
#                 the live answers must still equal it, so that it never goes
#                 stale (refresh it from DIR/wine.txt after a deliberate change)
# --departures F  answers in which Wine departs from what Windows documents
#                 (wine-departures.txt): swapped in the reference first
# --work DIR      where the outputs are written (kept for inspection)
#
# Fails, showing a unified diff (reference first), when the answers differ.
set -euo pipefail

linux_exe= windows_exe= expected= departures= work=
while [[ $# -gt 0 ]]; do
    case $1 in
        --linux) linux_exe=$2; shift 2 ;;
        --windows) windows_exe=$2; shift 2 ;;
        --expected) expected=$2; shift 2 ;;
        --departures) departures=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        *) echo "run-conformance: unknown argument $1" >&2; exit 2 ;;
    esac
done
if [[ -z $linux_exe || -z $work || (-z $windows_exe && -z $expected) ]]; then
    echo "usage: $0 --linux EXE [--windows EXE] [--expected FILE] [--departures FILE] --work DIR" >&2
    exit 2
fi

status=0
mkdir -p "$work"
rm -rf "$work/objects"
mkdir -m 700 "$work/objects"

# Generous time-outs: they only keep a broken build from hanging the run.
WIN32_OBJECTS_DIR="$work/objects" timeout -k 5 120 "$linux_exe" >"$work/linux.txt" ||
    { echo "run-conformance: the native program failed (status $?)" >&2; exit 1; }
rm -rf "$work/objects"

if [[ -n $windows_exe ]]; then
    if [[ ! -f $windows_exe ]]; then
        echo "run-conformance: $windows_exe does not exist: build the windows preset first" >&2
        echo "run-conformance: (cmake --preset windows && cmake --build --preset windows)" >&2
        exit 1
    fi
    if [[ -z ${WINE:-} ]]; then
        echo "run-conformance: WINE is not set: run me through scripts/wine-env.sh" >&2
        exit 1
    fi
    # The C runtime writes "\r\n" line ends on Windows; the answers are the same.
    timeout -k 5 120 "$WINE" "$windows_exe" >"$work/wine-raw.txt" ||
        { echo "run-conformance: the Windows program failed under Wine (status $?)" >&2; exit 1; }
    tr -d '\r' <"$work/wine-raw.txt" >"$work/wine.txt"
    reference=$work/wine.txt
    if [[ -n $expected ]] && ! diff -u --label "transcript ($(basename "$expected"))" \
            --label "wine (live)" "$expected" "$reference"; then
        echo "run-conformance: Wine now answers differently from the kept transcript;" >&2
        echo "run-conformance: after checking the change: cp $reference $expected" >&2
        status=1
    fi
else
    reference=$expected
fi

if [[ -n $departures ]]; then
    # Each "wine: " line of the file is replaced by the "windows: " line after it.
    if ! awk -v departures="$departures" '
        BEGIN {
            while ((getline line <departures) > 0) {
                if (line ~ /^wine: /) { wine = substr(line, 7) }
                else if (line ~ /^windows: /) { swap[wine] = substr(line, 10); n++ }
            }
        }
        ($0 in swap) { print swap[$0]; used[$0] = 1; next }
        { print }
        END {
            for (w in swap) if (!(w in used)) {
                print "run-conformance: Wine no longer answers \"" w "\": drop it from " \
                      departures > "/dev/stderr"
                bad = 1
            }
            exit bad
        }' "$reference" >"$work/reference.txt"; then
        status=1
    fi
    reference=$work/reference.txt
fi

if ! diff -u --label "reference ($(basename "$reference"))" --label "native" \
        "$reference" "$work/linux.txt"; then
    echo "run-conformance: the native layer answers differently (lines '-' reference, '+' native)" >&2
    exit 1
fi
echo "run-conformance: $(wc -l <"$work/linux.txt") answers identical"
exit $status
