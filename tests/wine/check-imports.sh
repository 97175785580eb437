#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that each Windows program needs no DLL beyond the system's: the C and
# C++ runtimes must be linked in, so that the .exe runs on a bare Windows.
#
#   check-imports.sh OBJDUMP EXE...
set -euo pipefail

objdump=$1
shift
if ! command -v "$objdump" >/dev/null; then
    echo "check-imports: no objdump for Windows programs ($objdump): install binutils-mingw-w64-x86-64" >&2
    exit 1
fi
# DLLs that every Windows installation has.
allowed='^(kernel32|msvcrt|ntdll|advapi32|user32|ucrtbase|api-ms-win-.*)\.dll$'

status=0
for exe in "$@"; do
    if [[ ! -f $exe ]]; then
        echo "check-imports: $exe does not exist: build the windows preset first" >&2
        status=1
        continue
    fi
    dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
    if [[ -z $dlls ]]; then
        echo "check-imports: $exe: no import table found" >&2
        status=1
        continue
    fi
    while read -r dll; do
        if [[ ! ${dll,,} =~ $allowed ]]; then
            echo "check-imports: $exe needs $dll, which Windows does not provide" >&2
            status=1
        fi
    done <<<"$dlls"
    echo "$(basename "$exe"): $(echo $dlls)"
done
exit $status
