#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures, builds and runs the whole suite against each CPython version
# given (default: 3.7 to 3.13, from pyenv), each in its own build-py3X; prints
# a table of the results and exits non-zero when any version failed.
#   scripts/test-matrix.sh [--jdk25] [3.X ...]
# --jdk25 also runs each version's launcher tests with a JDK 25
# (scripts/test-jdk25.sh). Each step's output is in build-py3X/matrix-*.log.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

with_jdk25=0
versions=()
for arg in "$@"; do
  case "$arg" in
    --jdk25) with_jdk25=1 ;;
    3.*) versions+=("$arg") ;;
    *) echo "usage: $0 [--jdk25] [3.X ...]" >&2; exit 2 ;;
  esac
done
[ "${#versions[@]}" -eq 0 ] && versions=(3.7 3.8 3.9 3.10 3.11 3.12 3.13)

# "P of T passed" from the "F tests failed out of T" line of a ctest log.
summary() {
  sed -n 's/.* \([0-9][0-9]*\) tests failed out of \([0-9][0-9]*\).*/\1 \2/p' "$1" | tail -n 1 |
    { read -r failed total && echo "$((total - failed)) of $total passed" || echo "no tests ran"; }
}

rows=()
failed=0
for version in "${versions[@]}"; do
  build="$root/build-py${version/./}"
  mkdir -p "$build"
  echo "== CPython $version in $build"
  result="" jdk25="-"
  if ! cmake -S "$root" -B "$build" -DXANPY_PYTHON_VERSION="$version" \
       >"$build/matrix-configure.log" 2>&1; then
    result="configure failed"
  elif ! cmake --build "$build" -j "$jobs" >"$build/matrix-build.log" 2>&1; then
    result="build failed"
  else
    python="$(sed -n 's/^-- Embedding CPython \([^:]*\):.*/\1/p' "$build/matrix-configure.log")"
    if ctest --test-dir "$build" -j "$jobs" --output-on-failure \
         >"$build/matrix-test.log" 2>&1; then
      result="pass ($python; $(summary "$build/matrix-test.log"))"
    else
      result="FAIL ($python; $(summary "$build/matrix-test.log"))"
    fi
    if [ "$with_jdk25" -eq 1 ]; then
      if "$root/scripts/test-jdk25.sh" "$build" >"$build/matrix-jdk25.log" 2>&1; then
        grep -q "skipping" "$build/matrix-jdk25.log" && jdk25="skipped" || jdk25="pass"
      else
        jdk25="FAIL"
      fi
    fi
  fi
  case "$result" in pass*) ;; *) failed=1 ;; esac
  [ "$jdk25" = "FAIL" ] && failed=1
  echo "   $result"
  rows+=("$(printf '%-8s %-56s %s' "$version" "$result" "$jdk25")")
done

echo
printf '%-8s %-56s %s\n' "CPython" "whole suite" "JDK 25 launcher tests"
for row in "${rows[@]}"; do echo "$row"; done
exit "$failed"
