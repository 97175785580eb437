#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows zip as a user gets it: made by CPack from the windows preset's
# build tree, it must hold one folder with share-client.exe, share-server.exe,
# README.md and LICENSE.txt and nothing else; unpacked, the two programs run
# from that folder under Wine and meet.
#   zip-test.sh WINDOWS_BUILD_DIR WORK_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "zip-test: $*" >&2; exit 1; }
[[ $# -eq 2 ]] || { echo "usage: $0 WINDOWS_BUILD_DIR WORK_DIR" >&2; exit 2; }
build=$1
work=$2

version=$(sed -n 's/^project(share VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
folder=share-$version-win64
rm -rf "$work"
mkdir -p "$work"
cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work/out"
zip=$work/out/$folder.zip
[[ -f $zip ]] || fail "cpack made no $zip"

want=$(printf '%s\n' "$folder/LICENSE.txt" "$folder/README.md" "$folder/share-client.exe" \
    "$folder/share-server.exe")
got=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
[[ $got == "$want" ]] || fail "the zip holds:"$'\n'"$got"$'\n'"and should hold:"$'\n'"$want"
echo "zip-test: $(basename "$zip") holds $(echo $got)"

mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
dir=$work/unpacked/$folder
cmp -s "$dir/LICENSE.txt" "$root/LICENSE" || fail "LICENSE.txt is not the licence"
cmp -s "$dir/README.md" "$root/README.md" || fail "README.md is not the README"
objdump=$(command -v x86_64-w64-mingw32-objdump || echo objdump)
bash "$root/tests/wine/check-imports.sh" "$objdump" "$dir/share-client.exe" "$dir/share-server.exe"

# As the README's Windows section says: the server in one console, the client in
# another, both started in the unpacked folder.
bash "$root/scripts/wine-env.sh" --dir "$work" -- bash -c '
  set -euo pipefail
  cd "$1"
  "$WINE" share-server.exe --exit-after=300 > server.out 2>&1 < /dev/null &
  server=$!
  for _ in $(seq 1200); do
    grep -q "share-server: ready" server.out && break
    kill -0 $server 2> /dev/null || { cat server.out >&2; echo "zip-test: the server ended" >&2; exit 1; }
    sleep 0.1
  done
  grep -q "share-server: ready" server.out || { echo "zip-test: the server is not ready" >&2; exit 1; }
  out=$(printf "hello from the zip\nexit\n" | timeout 120 "$WINE" share-client.exe) ||
    { echo "zip-test: the client ended with status $?: $out" >&2; exit 1; }
  grep -qF "[server] hello from the zip" <<< "$out" ||
    { echo "zip-test: no reply in the client output: $out" >&2; exit 1; }
  # Ctrl+C in its console, as Wine gives SIGINT to a console program.
  kill -INT $server
  status=0
  wait $server || status=$?
  [[ $status -eq 0 ]] || { cat server.out >&2; echo "zip-test: Ctrl+C ended the server with status $status" >&2; exit 1; }
  rm -f server.out
' bash "$dir"
echo "zip-test: share-server.exe and share-client.exe, run from the unpacked folder under Wine, met; Ctrl+C ended the server"
