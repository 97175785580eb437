#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages' round trip: builds them with CPack by the README's
# route (a Release build, which hardens by default: no flags of Debian's are
# given): share (the programs), libshare-server1 (the library) and
# libshare-server-dev; checks them with lintian, which must report nothing
# beyond the packages' own overrides, installs them with dpkg, runs the
# installed share-server and share-client as an ordinary user with the
# default object store, builds the example server against the installed
# library with pkg-config and with CMake and runs it, and removes them again
# with dpkg -r, which must leave nothing behind.
#   bash scripts/package-test.sh [WORK_DIR]
# It installs into this machine's /usr (through sudo when not root), so it
# refuses to run where the package, or programs of the same names, are
# installed already. Whatever happens, it stops its server and removes the
# package before it ends. scripts/test.sh runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "package-test: $*" >&2; exit 1; }

work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/share-package.XXXXXX")}
mkdir -p "$work"
build=build/package
package=share
library_packages=(libshare-server1 libshare-server-dev)
version=$(sed -n 's/^project(share VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version found in the project() of CMakeLists.txt"

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "installing the package needs root or sudo"
  sudo=(sudo)
fi

# However the script ends: the server stopped, then the package removed.
server_pid=
installed=no
clean_up() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "${cleanups_example:-}" ]; then
    rm -rf "$cleanups_example"
  fi
  if [ -n "${user_store:-}" ]; then
    rmdir "$user_store" 2>/dev/null || true
  fi
  if [ "$installed" = yes ]; then
    "${sudo[@]}" dpkg --purge "$package" "${library_packages[@]}" >/dev/null || true
  fi
}
trap clean_up EXIT

echo "-- build (the README's route: Release, no flags of our own)"
# Only the generator and warnings as errors are added; neither changes what
# is built. CFLAGS and the like of the caller's environment are left out.
env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSHARE_WARNINGS_AS_ERRORS=ON \
        -DSHARE_BUILD_TESTS=OFF -DSHARE_BUILD_BENCH=OFF
cmake --build "$build" -j4
rm -rf "$build/deb"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/deb"
arch=$(dpkg --print-architecture)
deb=$build/deb/${package}_${version}_$arch.deb
debs=("$deb")
for name in "${library_packages[@]}"; do
  debs+=("$build/deb/${name}_${version}_$arch.deb")
done
for file in "${debs[@]}"; do
  [ -f "$file" ] || fail "cpack made no $file"
  dpkg-deb --info "$file"
done
dpkg-deb --contents "$deb" | tee "$work/contents"
grep -q ' \./usr/lib/tmpfiles\.d/share\.conf$' "$work/contents" ||
  fail "the package has no usr/lib/tmpfiles.d/share.conf"
# The split: the library in its own package, named after its SONAME, and
# what only a build needs in the -dev package.
dpkg-deb --contents "${debs[1]}" >"$work/contents-lib"
dpkg-deb --contents "${debs[2]}" >"$work/contents-dev"
grep -q '/libshare-server\.so\.1 -> ' "$work/contents-lib" ||
  fail "${library_packages[0]} has no libshare-server.so.1"
! grep -q '\.so$\|include/' "$work/contents-lib" || fail "${library_packages[0]} holds -dev files"
grep -q 'include/share-server/share_server_api\.h$' "$work/contents-dev" ||
  fail "libshare-server-dev has no share_server_api.h"
! grep -q 'libshare-server' "$work/contents" || fail "$package holds the library"

echo "-- lintian"
if command -v lintian >/dev/null; then
  # Any tag fails the run, down to the pedantic ones (the hardening tags are
  # notes): what the package accepts is in its overrides, each with a reason.
  lintian --fail-on error,warning,info,pedantic --display-info --pedantic "${debs[@]}"
else
  echo "lintian is not installed (Debian package lintian): the package is not checked"
fi

echo "-- install, run, remove"
# One round trip at a time on this machine: it installs into /usr.
exec 9>"${TMPDIR:-/tmp}/share-package-test.lock"
flock -w 900 9 || fail "another package round trip holds the lock for too long"
for name in "$package" "${library_packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
    fail "the package $name is installed on this machine: the round trip would replace and" \
         "then remove it (dpkg -r $name first)"
  fi
done
for program in /usr/bin/share-client /usr/bin/share-server; do
  [ ! -e "$program" ] || fail "$program exists already: the round trip would remove it"
done

store=/dev/shm/win32-objects
store_was_there=no
[ -e "$store" ] && store_was_there=yes
installed=yes
"${sudo[@]}" dpkg -i "${debs[@]}"

# The package's tmpfiles.d entry, applied by its postinst, makes the
# machine-wide store: owned by root and sticky, so users' processes trust it.
machine_store=no
if command -v systemd-tmpfiles >/dev/null; then
  [ "$(stat -c '%U %a' "$store" 2>/dev/null)" = "root 1777" ] ||
    fail "after dpkg -i, $store is not root's with mode 1777: $(ls -ld "$store" 2>&1)"
  machine_store=yes
else
  echo "no systemd-tmpfiles here: the postinst does not make $store"
fi

out=$(/usr/bin/share-server --version)
[ "$out" = "share-server (share) $version" ] || fail "installed share-server --version says: $out"

# An ordinary user, the default store (no WIN32_OBJECTS_DIR): the way the
# programs are meant to be used once installed. As root, that user is nobody,
# with an environment of its own (root's XDG_RUNTIME_DIR is not for nobody).
as_user=(env -u WIN32_OBJECTS_DIR)
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env "${as_user[@]}")
fi
# Without a runtime directory (nobody has none) the layer gives each user a
# private store; one that this run makes is taken away again at the end.
user_store=/dev/shm/win32-objects-$("${as_user[@]}" id -u)
[ -e "$user_store" ] && user_store=
server_log=$work/server.out
# --exit-after: the server ends by itself even if this script is killed.
# It does not inherit the lock (descriptor 9).
(cd / && exec "${as_user[@]}" /usr/bin/share-server --exit-after=120) >"$server_log" 2>&1 9>&- &
server_pid=$!
for _ in $(seq 200); do
  grep -q 'share-server: ready' "$server_log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$server_log" >&2; fail "the installed share-server did not start"; }
  sleep 0.05
done
grep -q 'share-server: ready' "$server_log" || fail "the installed share-server is not ready after 10 s"

if [ "$machine_store" = yes ]; then
  # The server's names are session names: in the user's own store, never in
  # the machine-wide one, which holds Global names only.
  [ -z "$(find "$store" -mindepth 1 -maxdepth 1 -user "$(stat -c %u /proc/$server_pid)" -print -quit)" ] ||
    fail "the installed share-server keeps its session objects in $store"
fi

client_out=$work/client.out
status=0
printf 'hello from the package\nexit\n' |
  (cd / && exec timeout 30 "${as_user[@]}" /usr/bin/share-client) >"$client_out" 2>&1 9>&- ||
  status=$?
cat "$client_out"
[ "$status" -eq 0 ] || fail "the installed share-client ended with status $status"
grep -qxF '[server] hello from the package' "$client_out" ||
  fail "the installed share-client printed no reply from the installed share-server"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[ "$status" -eq 0 ] || { cat "$server_log" >&2; fail "the installed share-server ended with status $status"; }

# The example server, built against the installed packages (pkg-config and
# find_package from /usr) and run with the installed client.
# In a directory of its own that the user may enter (the work directory may be private).
example=$(mktemp -d "${TMPDIR:-/tmp}/share-example.XXXXXX")
cleanups_example=$example
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$example/upper-server" examples/upper_server.c \
  $(pkg-config --cflags --libs share-server) || fail "the example does not build with pkg-config"
cmake -S examples -B "$example/cmake" >/dev/null && cmake --build "$example/cmake" >/dev/null ||
  fail "the example does not build with find_package(ShareServer)"
chmod -R a+rX "$example"
chmod 755 "$example"
(cd / && exec "${as_user[@]}" "$example/upper-server" 120) >"$work/example.out" 2>&1 9>&- &
server_pid=$!
for _ in $(seq 200); do
  grep -q 'upper-server: ready' "$work/example.out" && break
  sleep 0.05
done
printf 'packaged\n' | (cd / && exec timeout 30 "${as_user[@]}" /usr/bin/share-client) \
  >"$client_out" 2>&1 9>&- || true
kill -TERM "$server_pid"
wait "$server_pid" || { cat "$work/example.out" >&2; fail "the example server ended with status $?"; }
server_pid=
grep -qxF '8: PACKAGED' "$client_out" ||
  { cat "$client_out" >&2; fail "the example server built on the installed library did not answer"; }

"${sudo[@]}" dpkg -r "$package" "${library_packages[@]}"
for program in /usr/bin/share-client /usr/bin/share-server /usr/lib/tmpfiles.d/share.conf \
               /usr/include/share-server /usr/lib/*/libshare-server.so.1; do
  [ ! -e "$program" ] || fail "dpkg -r left $program behind"
done
# Nothing to purge for share and the -dev package: no conffiles, no postrm,
# so dpkg keeps no record (state rc). The library's package has the postrm
# that CPack writes (ldconfig), so dpkg keeps it until a purge.
"${sudo[@]}" dpkg --purge "${library_packages[0]}"
for name in "$package" "${library_packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null || true)
  case $state in
    ""|un*) ;;
    *) fail "after dpkg -r the package $name is in state '$state', not gone" ;;
  esac
done
# The store the postinst made, empty now that the server is gone, went with it.
if [ "$machine_store" = yes ] && [ "$store_was_there" = no ] && [ -e "$store" ]; then
  fail "dpkg -r left $store: $(ls -la "$store" 2>&1)"
fi
installed=no
echo "package-test: ${debs[*]} built, checked, installed, answered lines, removed"
