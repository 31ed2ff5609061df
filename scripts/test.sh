#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds, and runs the whole test suite:
#   1. every test on the default build (CPython 3.7, JDK 17), long runs and
#      the real-client suites (label `suites`: numpy's and scikit-learn's own
#      tests, embedded against plain python) included;
#   2. the launcher tests of that build on a JDK 25, where the machine has one;
#   3. every test on CPython 3.13;
#   4. the library and its tests built with AddressSanitizer and UBSan.
#   scripts/test.sh [build-dir]
# Every stage runs even when one before failed. The run fails when a test
# failed or when a process that it started is still running at its end; its
# last line is the verdict over all stages: "N passed, N failed".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
jobs="$(nproc)"

# Every process of this run inherits the mark, whatever becomes of its parent.
export XANPY_TEST_RUN="$$.$(date +%s%N)"
summaries="$(mktemp)"
trap 'rm -f "$summaries"' EXIT
status=0
# Runs a stage that runs CTest, its output shown and kept for the verdict.
stage() {
  "$@" 2>&1 | tee -a "$summaries" || status=1
}
run_ctest() { ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 900 "${@:2}"; }

"$root/scripts/setup.sh" "$build"
echo "== testing $build"
stage run_ctest "$build"

stage "$root/scripts/test-jdk25.sh" "$build"

echo "== CPython 3.13"
XANPY_PYTHON_VERSION=3.13 "$root/scripts/setup.sh" "$build-py313"
stage run_ctest "$build-py313"

echo "== sanitizers: ASan + UBSan"
XANPY_VENV=0 "$root/scripts/setup.sh" "$build-sanitize" -DCMAKE_BUILD_TYPE=Debug \
  -DXANPY_SANITIZE=ON -DXANPY_BUILD_BENCH=OFF -DXANPY_BUILD_EXAMPLES=OFF
# The long runs hunt leaks and races, and the suites run the packages' own
# tests, on the plain builds; under ASan they would only be slow.
stage run_ctest "$build-sanitize" -LE 'stress|suites'

# The processes other than this shell that carry this run's mark: children
# that outlived the tests which started them. Uses builtins only, so that the
# search itself starts no marked process.
left_behind() {
  local dir pid entries entry
  for dir in /proc/[0-9]*; do
    pid="${dir#/proc/}"
    [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] && continue
    entries=()
    mapfile -d '' -t entries 2>/dev/null <"$dir/environ" || continue
    for entry in "${entries[@]}"; do
      if [ "$entry" = "XANPY_TEST_RUN=$XANPY_TEST_RUN" ]; then
        echo "$pid"
        break
      fi
    done
  done
}
leftovers=""
for _ in 1 2 3 4 5 6 7 8 9 10; do
  leftovers="$(left_behind)"
  [ -z "$leftovers" ] && break
  sleep 1
done
if [ -n "$leftovers" ]; then
  echo "== processes the tests started are still running:"
  # shellcheck disable=SC2086
  ps -o pid,ppid,etime,args -p "$(echo $leftovers | tr ' ' ',')" || true
  status=1
fi

# CTest's summary line of each stage: "97% tests passed, 3 tests failed out of 120".
passed=0
failed=0
while read -r line; do
  if [[ "$line" =~ tests\ passed,\ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
done <"$summaries"
echo "$passed passed, $failed failed"
exit "$status"
