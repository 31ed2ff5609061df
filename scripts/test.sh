#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
#   scripts/test.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"

"$root/scripts/setup.sh" "$build"
echo "== testing (CPython ${XANPY_PYTHON_VERSION:-3.7}, $(basename "$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")"))"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600
