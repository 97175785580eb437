#!/usr/bin/env bash
# Builds and runs every test: the Linux build, the Windows build under Wine,
# the sanitizer builds (ASan+UBSan, TSan) and a short fuzz run.
# Usage: bash scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh all

if [ ! -x /usr/lib/wine/wine64 ] || ! command -v x86_64-w64-mingw32-g++ >/dev/null; then
  echo "test.sh: Wine (wine64) or the mingw-w64 cross compiler is not installed;" >&2
  echo "test.sh: the Windows pass cannot run, so the test run fails." >&2
  exit 1
fi

step() { printf '\n==== %s ====\n' "$*"; }

# Runs ctest, keeping its count of tests for the summary at the end.
passed=0
ctest_log=$(mktemp)
trap 'rm -f "$ctest_log"' EXIT
run_ctest() {
  ctest "$@" | tee "$ctest_log"
  local total
  total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$ctest_log" | tail -1)
  passed=$((passed + ${total:-0}))
}

step "Windows build (mingw-w64)"
cmake --preset windows
cmake --build --preset windows

step "Linux build and tests, with the Wine pass"
cmake --preset dev -DSHARE_WINDOWS_BUILD_DIR="$PWD/build/windows"
cmake --build --preset dev
run_ctest --preset dev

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

step "All test runs passed"
echo "tests: $passed passed, 0 failed"
