#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that each Windows program is built with the stack protector: its
# functions call __stack_chk_fail, which libssp, linked in, defines.
#
#   check-stack-protector.sh OBJDUMP EXE...
set -euo pipefail

objdump=$1
shift
if ! command -v "$objdump" >/dev/null; then
    echo "check-stack-protector: no objdump for Windows programs ($objdump): install binutils-mingw-w64-x86-64" >&2
    exit 1
fi

status=0
for exe in "$@"; do
    if [[ ! -f $exe ]]; then
        echo "check-stack-protector: $exe does not exist: build the windows preset first" >&2
        status=1
        continue
    fi
    symbols=$("$objdump" -t "$exe")
    if ! grep -Eq '\(sec +[0-9]+\).* __stack_chk_fail$' <<<"$symbols"; then
        echo "check-stack-protector: $exe defines no __stack_chk_fail: libssp is not linked in" >&2
        status=1
        continue
    fi
    code=$("$objdump" -d "$exe")
    calls=$(grep -Ec 'call +[0-9a-f]+ <__stack_chk_fail>' <<<"$code" || true)
    if [[ $calls -eq 0 ]]; then
        echo "check-stack-protector: no function of $exe checks its stack" >&2
        status=1
        continue
    fi
    echo "$(basename "$exe"): $calls stack checks (calls of __stack_chk_fail)"
done
exit $status
