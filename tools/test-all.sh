#!/usr/bin/env bash
# Every test: installs what is missing (tools/bootstrap.sh), then builds and runs the native suite
# (ASan + UBSan), the native suite again with every target under ThreadSanitizer, the Windows suite
# under Wine, and the fuzz targets for a bounded number of runs (a finding fails the run and is
# kept in the build tree). It cannot pass on nothing: a missing fixture fails its test
# (DT2VIS_REQUIRE_FIXTURES=1), a ctest that finds no test fails, and every stage runs even when an
# earlier one failed, so the summary names all that failed. A run that leaves the tree changed
# (git status) fails too. DT2VIS_JOBS caps the parallel jobs.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here" || exit 1
jobs=${DT2VIS_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
failed=()
run() {
  local name=$1
  shift
  echo "== $name"
  "$@" && return 0
  failed+=("$name")
  return 1
}

# Everything the suites write belongs in build/ (or is ignored): what git sees change in the tree
# while they run (a file left behind, a tracked file rewritten) fails the run and is named.
tree_state() { git -C "$here" status --porcelain --untracked-files=all 2>/dev/null | sort; }
tree_before=$(tree_state)

run "bootstrap" bash tools/bootstrap.sh
# From here on the cache is named outright, so every configure below uses the same one.
export DT2VIS_CACHE=${DT2VIS_CACHE:-$HOME/.cache/dt2vis}
export DT2VIS_REQUIRE_FIXTURES=1

suite() {
  local preset=$1
  run "configure $preset" cmake --preset "$preset" || return
  run "build $preset" cmake --build --preset "$preset" -j"$jobs" || return
  run "test $preset" ctest --preset "$preset" -j"$jobs" --no-tests=error
}

suite native
suite tsan
suite win32
marker=$(mktemp)
suite fuzz
# libFuzzer writes the input that crashed, leaked, ran out of memory or time beside the test.
findings=$(find build/fuzz -newer "$marker" -type f \
  \( -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' -o -name 'timeout-*' -o -name 'slow-unit-*' \) 2>/dev/null)
rm -f "$marker"
if [ -n "$findings" ]; then
  failed+=("fuzz findings")
  echo "fuzz findings (keep each as tests/regressions/AREA/NAME.bad.EXT once fixed):"
  printf '  %s\n' $findings
fi

left=$(comm -13 <(printf '%s\n' "$tree_before") <(tree_state))
if [ -n "$left" ]; then
  failed+=("clean tree")
  echo "the suites changed the tree (their output belongs under build/; edits made meanwhile count too):"
  printf '%s\n' "$left" | sed 's/^/  /'
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "test-all: FAILED: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')"
  exit 1
fi
echo "test-all: all suites passed"
