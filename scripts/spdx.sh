#!/usr/bin/env bash
# The project's own C++, CMake and shell files each carry the line
# "SPDX-License-Identifier: MIT" (the licence of LICENSE) in a comment at the
# top, after the #! line of a script.
#   bash scripts/spdx.sh          lists the files without it; fails if any
#   bash scripts/spdx.sh --add    gives it to those files
set -euo pipefail
cd "$(dirname "$0")/.."

add=no
case ${1:-} in
    "") ;;
    --add) add=yes ;;
    *) echo "usage: $0 [--add]" >&2; exit 2 ;;
esac

tag="SPDX-License-Identifier: MIT"
missing=0
while IFS= read -r file; do
    head -n 3 "$file" | grep -qF "$tag" && continue
    case $file in
        *.cpp|*.h) line="// $tag" ;;
        *) line="# $tag" ;;
    esac
    if [ "$add" = yes ]; then
        if head -n 1 "$file" | grep -q '^#!'; then
            sed -i "1a $line" "$file"
        else
            sed -i "1i $line" "$file"
        fi
        echo "spdx: added to $file"
    else
        echo "spdx: no \"$tag\" at the top of $file" >&2
        missing=$((missing + 1))
    fi
done < <(git ls-files -- '*.cpp' '*.h' '*.cmake' '*CMakeLists.txt' '*.sh' .ci/run \
             packaging/debian/postinst packaging/debian/prerm)

if [ "$missing" -ne 0 ]; then
    echo "spdx: $missing files without it (bash scripts/spdx.sh --add gives it to them)" >&2
    exit 1
fi
