#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds examples/ out of tree against an installed prefix, once with CMake
# (find_package) and once with pkg-config, and runs each build with the
# prefix's share-client: on Linux natively, on Windows (the mingw build) under
# Wine.
#
#   example-test.sh linux PREFIX WORKDIR      (cmake --install of a Linux build)
#   example-test.sh windows PREFIX WORKDIR    (cmake --install of the windows preset)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -eq 3 ]] || { echo "usage: $0 linux|windows PREFIX WORKDIR" >&2; exit 2; }
kind=$1 prefix=$2 work=$3
fail() { echo "example-test: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

# The replies the example gives: the request's length and the request in capitals.
input=$'hello\nSome Text\n'
expect=("5: HELLO" "9: SOME TEXT")

check_client_output() {
    local out=$1 line
    for line in "${expect[@]}"; do
        grep -qxF -- "$line" "$out" || fail "$2: share-client did not print \"$line\":"$'\n'"$(cat "$out")"
    done
    echo "example-test: $2 answered as expected"
}

# Waits for the server's "ready" line in `$1`, for up to 30 s.
await_ready() {
    local i
    for ((i = 0; i < 300; i++)); do
        grep -q 'upper-server: ready' "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "$2 did not get ready:"$'\n'"$(cat "$1")"
}

if [[ $kind == linux ]]; then
    # lib, or the multiarch directory below it.
    libdir=$(dirname "$(find "$prefix/lib" -name 'libshare-server.so' -print -quit)")
    [[ $libdir != . ]] || fail "no libshare-server.so under $prefix/lib"
    cmake -S "$root/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix"
    cmake --build "$work/cmake"
    mkdir -p "$work/pkg-config"
    # shellcheck disable=SC2046
    cc -Wall -Wextra -Werror -o "$work/pkg-config/upper-server" "$root/examples/upper_server.c" \
        $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs share-server)
    for build in cmake pkg-config; do
        store=$work/store-$build
        mkdir -m 700 "$store"
        export WIN32_OBJECTS_DIR=$store
        LD_LIBRARY_PATH="$libdir" "$work/$build/upper-server" 60 >"$work/$build.server" 2>&1 &
        server=$!
        await_ready "$work/$build.server" "the $build build"
        "$prefix/bin/share-client" <<<"$input" >"$work/$build.client" 2>&1 ||
            { kill "$server"; fail "share-client failed with the $build build"; }
        kill -TERM "$server"
        wait "$server" || fail "the $build build's server ended with status $?"
        check_client_output "$work/$build.client" "the $build build"
    done
    exit 0
fi

[[ $kind == windows ]] || fail "unknown kind $kind"
# The programs and the DLL sit at the prefix's top (as in the Windows zip).
dll=$(find "$prefix" -maxdepth 2 -name 'libshare-server-*.dll' -print -quit)
client=$(find "$prefix" -maxdepth 2 -name 'share-client.exe' -print -quit)
[[ -n $dll && -n $client ]] || fail "no libshare-server DLL or share-client.exe in $prefix"
cmake -S "$root/examples" -B "$work/cmake" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DShareServer_DIR="$prefix/lib/cmake/ShareServer"
cmake --build "$work/cmake"
mkdir -p "$work/pkg-config"
# shellcheck disable=SC2046
x86_64-w64-mingw32-gcc -Wall -Wextra -Werror -o "$work/pkg-config/upper-server.exe" \
    "$root/examples/upper_server.c" \
    $(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --cflags --libs share-server)
for build in cmake pkg-config; do
    # The DLL beside the program, where Windows looks first.
    cp "$dll" "$work/$build/"
    bash "$root/tests/wine/check-imports.sh" x86_64-w64-mingw32-objdump "$dll" >/dev/null ||
        fail "the DLL needs a DLL beyond the system's"
    bash "$root/scripts/wine-env.sh" --dir "$work" -- bash -c '
        set -eu
        work=$1 build=$2 client=$3 input=$4
        "$WINE" "$work/$build/upper-server.exe" 120 >"$work/$build.server" 2>&1 &
        for i in $(seq 300); do
            grep -q "upper-server: ready" "$work/$build.server" 2>/dev/null && break
            sleep 0.1
        done
        printf "%s" "$input" | "$WINE" "$client" >"$work/$build.client" 2>&1 || status=$?
        "$WINESERVER" -k || true
        exit "${status:-0}"' _ "$work" "$build" "$client" "$input" ||
        fail "share-client.exe failed with the $build build under Wine"
    tr -d '\r' <"$work/$build.client" >"$work/$build.client.txt"
    check_client_output "$work/$build.client.txt" "the $build build under Wine"
done
