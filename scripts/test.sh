#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test: the Linux build with GCC and with Clang, the
# Windows build under Wine, the sanitizer builds (ASan+UBSan, TSan), a short
# fuzz run, the arm64 build's unit and client tests under qemu-user, then the
# routes by which the project reaches its users: the Windows zip, unpacked and
# run under Wine, a plain CMake build with each compiler installed to a prefix,
# the manual pages, and the Debian package, built, checked, installed, run and
# removed again.
# Usage: bash scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh all

if [ ! -x /usr/lib/wine/wine64 ] || ! command -v x86_64-w64-mingw32-g++ >/dev/null; then
  echo "test.sh: Wine (wine64) or the mingw-w64 cross compiler is not installed;" >&2
  echo "test.sh: the Windows pass cannot run, so the test run fails." >&2
  exit 1
fi

step() { printf '\n==== %s (at %d s) ====\n' "$*" "$SECONDS"; }
fail() { echo "test.sh: $*" >&2; exit 1; }

# Whatever a step leaves that must not outlive the run (a scratch directory, a
# running server, an installed package) is undone here, however the run ends:
# each step pushes its own undo command, and they run last first.
cleanups=()
run_cleanups() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do
    eval "${cleanups[i]}" || true
  done
}
trap run_cleanups EXIT
scratch=$(mktemp -d "${TMPDIR:-/tmp}/share-test.XXXXXX")
cleanups+=("rm -rf '$scratch'")

# One count ("tests", "failures", "skipped", "disabled") of the <testsuite>
# element of a JUnit report written by `ctest --output-junit`.
junit_count() {
  sed -n '/<testsuite/,/>/s/.*[[:space:]]'"$2"'="\([0-9]*\)".*/\1/p' "$1" | head -1
}

# Runs ctest, keeping the count of tests that passed (from its JUnit report)
# for the summary at the end.
passed=0
ctest_runs=0
run_ctest() {
  ctest_runs=$((ctest_runs + 1))
  local report=$scratch/ctest-$ctest_runs.xml count name
  local -A counts=()
  ctest "$@" --output-junit "$report"
  for name in tests failures skipped disabled; do
    count=$(junit_count "$report" "$name")
    [ -n "$count" ] || fail "ctest's report $report gives no count of $name"
    counts[$name]=$count
  done
  [ "${counts[failures]}" -eq 0 ] || fail "ctest reports ${counts[failures]} failed tests"
  passed=$((passed + counts[tests] - counts[skipped] - counts[disabled]))
}

version=$(sed -n 's/^project(share VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version found in the project() of CMakeLists.txt"

step "Licence identifiers"
bash scripts/spdx.sh

step "Windows build (mingw-w64)"
cmake --preset windows
cmake --build --preset windows

# The zip a Windows user downloads, made from that build, unpacked, and its two
# programs run from the unpacked folder under Wine.
step "Windows zip, unpacked and run under Wine"
bash scripts/zip-test.sh build/windows "$scratch/zip"

step "Linux build and tests (GCC), with the Wine pass"
cmake --preset dev -DSHARE_WINDOWS_BUILD_DIR="$PWD/build/windows"
cmake --build --preset dev
run_ctest --preset dev

step "Linux build and tests (Clang)"
cmake --preset clang
cmake --build --preset clang
run_ctest --preset clang

step "ASan + UBSan"
cmake --preset asan
cmake --build --preset asan
run_ctest --preset asan -LE 'wine|valgrind'

step "TSan"
cmake --preset tsan
cmake --build --preset tsan
run_ctest --preset tsan -LE 'wine|valgrind'

if [ -f tests/fuzz/CMakeLists.txt ]; then
  step "Fuzz (libFuzzer, short run)"
  cmake --preset fuzz
  cmake --build --preset fuzz
  run_ctest --test-dir build/fuzz -L fuzz --output-on-failure
fi

# The tests that a ctest run's JUnit report gives as skipped, each with the reason its
# GoogleTest case gave (the line after "Skipped" in its output).
print_skipped() {
  awk '
    function flush() { if (skipped) printf "  skipped: %s: (its output gives no reason)\n", name }
    /<testcase / { flush(); name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
                   skipped = ($0 ~ /status="notrun"/); next }
    skipped && /: Skipped$/ { getline reason; printf "  skipped: %s: %s\n", name, reason; skipped = 0 }
    END { flush() }
  ' "$1"
}

# arm64: the layer's code for one processor at a time (the futex call, the CPU hint, the
# spin's pause) built for the other one, and the layer's, the client's and the server's
# suites and the recorded conformance run (labels unit, integration and conformance) run
# under qemu-user; the rest runs on x86-64 only.
step "arm64 cross build, unit and client tests under qemu-user"
cmake --preset arm64
cmake --build --preset arm64
run_ctest --preset arm64
echo "arm64: the tests that cannot run under qemu-user, and why:"
print_skipped "$scratch/ctest-$ctest_runs.xml"

# Lints one manual page (plain or gzipped): groff with every warning, and
# mandoc's checker; either one's complaint fails the run.
lint_man_page() {
  local page=$1 out
  out=$(zcat -f "$page" | groff -ww -z -man -t 2>&1) || fail "groff failed on $page: $out"
  [ -z "$out" ] || fail "groff warns about $page:"$'\n'"$out"
  out=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc warns about $page:"$'\n'"$out"
  [ -z "$out" ] || fail "mandoc warns about $page:"$'\n'"$out"
  out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l failed on $page: $out"
  [ -z "$out" ] || fail "man -l warns about $page:"$'\n'"$out"
}

# A user's build: no preset, no generator named, warnings not made errors, every
# target; then `cmake --install` to a prefix, and the installed programs and
# pages are used from there. Compiler warnings still fail the test run.
for compiler in gcc clang; do
  step "Plain CMake build ($compiler), installed to a prefix"
  case $compiler in
    gcc) cc=gcc cxx=g++ ;;
    clang) cc=clang cxx=clang++ ;;
  esac
  dir=build/plain-$compiler
  prefix=$scratch/prefix-$compiler
  CC=$cc CXX=$cxx cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$dir" -j6 2>&1 | tee "$scratch/plain-$compiler.log"
  if grep -n 'warning:' "$scratch/plain-$compiler.log"; then
    fail "the plain $compiler build gives the warnings above"
  fi
  cmake --install "$dir" --prefix "$prefix"
  # The system's files go under /usr and /usr/local only: nothing reads them here.
  [ ! -e "$prefix/lib/tmpfiles.d" ] || fail "cmake --install put lib/tmpfiles.d under $prefix"
  out=$("$prefix/bin/share-server" --version)
  [ "$out" = "share-server (share) $version" ] || fail "installed share-server --version says: $out"
done

step "Manual pages, as installed"
for name in share-client share-server; do
  page=$(ls "$scratch"/prefix-gcc/share/man/man1/"$name".1* 2>/dev/null | head -1)
  [ -n "$page" ] || fail "$name's manual page is not installed in the prefix"
  lint_man_page "$page"
  echo "$name(1): no warnings from groff -ww, mandoc -T lint or man -l"
done

# The example server, built out of tree against the installed library with
# CMake and with pkg-config, and run with the installed share-client.
step "Example server against the installed library (Linux)"
bash scripts/example-test.sh linux "$scratch/prefix-gcc" "$scratch/example-linux"

step "Example server against the installed library (Windows, under Wine)"
cmake --install build/windows --prefix "$scratch/prefix-windows"
bash scripts/example-test.sh windows "$scratch/prefix-windows" "$scratch/example-windows"

step "Debian package"
bash scripts/package-test.sh "$scratch/package"

step "All test runs passed"
echo "tests: $passed passed, 0 failed"
