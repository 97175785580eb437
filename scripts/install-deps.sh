#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the project needs, when any is missing.
#   scripts/install-deps.sh build   what the demo needs (compiler, CMake, Ninja)
#   scripts/install-deps.sh all     everything the test suite needs as well
set -euo pipefail

group=${1:-all}
build_packages=(g++ cmake ninja-build make)
# The last lines: what the manual pages' lint and the Debian package's round
# trip use (dpkg-shlibdeps is in dpkg-dev; setpriv and flock in util-linux),
# the arm64 pass (its GoogleTest is built from googletest's sources), and
# pkgconf, which builds the example server against the installed library.
test_packages=(googletest libgtest-dev clang clang-format libclang-rt-14-dev
               valgrind wine64 g++-mingw-w64-x86-64 procps util-linux
               dpkg-dev lintian groff-base mandoc man-db gzip
               g++-aarch64-linux-gnu qemu-user
               pkgconf)

case "$group" in
  build) packages=("${build_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [build|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
