#!/usr/bin/env bash
# Every test: installs what is missing, then builds and runs the native suite (ASan + UBSan), the
# same suite under ThreadSanitizer, the Windows suite under Wine, and the fuzz targets for a
# bounded number of runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/bootstrap.sh
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
status=0
run() { echo "== $*"; "$@" || status=1; }

run cmake --preset native
run cmake --build --preset native -j"$jobs"
run ctest --preset native -j"$jobs"

run cmake --preset tsan
run cmake --build --preset tsan -j"$jobs"
run ctest --preset tsan -j"$jobs"

run cmake --preset win32
run cmake --build --preset win32 -j"$jobs"
run ctest --preset win32 -j"$jobs"

run cmake --preset fuzz
run cmake --build --preset fuzz -j"$jobs"
run ctest --test-dir build/fuzz -L fuzz -j"$jobs" --output-on-failure

if [ $status -ne 0 ]; then
  echo "test-all: FAILED"
else
  echo "test-all: all suites passed"
fi
exit $status
