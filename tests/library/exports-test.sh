#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what the shared library exports: its SONAME is libshare-server.so.N,
# and its dynamic symbols are exactly the functions that share_server_api.h
# and the layer's headers declare (and the version node), nothing of the
# layer's or the C++ runtime's insides.
#   exports-test.sh LIBRARY API_HEADER WIN32_HEADER LAYER_STORE_HEADER
# NM and READELF name the tools for the library's machine (the build's own,
# for a cross build); nm and readelf by default.
set -euo pipefail
library=$1 api=$2 win32=$3 layer_store=$4
fail() { echo "exports-test: $*" >&2; exit 1; }

nm=${NM:-nm}
readelf=${READELF:-readelf}
soname=$("$readelf" -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname =~ ^libshare-server\.so\.[0-9]+$ ]] || fail "SONAME is '$soname'"

declared=$( { grep -o 'SHARE_SERVER_API [a-z0-9_ *]*share_server_[a-z_]*(' "$api" |
                grep -o 'share_server_[a-z_]*'
              grep -o 'WINAPI [A-Za-z]*(' "$win32" | sed 's/WINAPI \(.*\)(/\1/'
              # The extension's calls, declared for POSIX (its Windows side is inline).
              grep -o '^BOOL [A-Za-z]*(' "$layer_store" | sed 's/BOOL \(.*\)(/\1/'; } | sort -u)
exported=$("$nm" -D --defined-only "$library" | awk '{print $3}' | sed 's/@.*//' |
           grep -vx 'SHARE_SERVER_[0-9]*' | sort -u)
[[ -n $declared ]] || fail "no declarations found in $api and $win32"
if [[ $declared != "$exported" ]]; then
    diff <(echo "$declared") <(echo "$exported") >&2 || true
    fail "the exports (right) are not the headers' entry points (left)"
fi
echo "exports-test: $soname exports the $(wc -l <<<"$exported") entry points of its headers"
