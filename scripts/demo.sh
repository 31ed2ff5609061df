#!/usr/bin/env bash
# Builds everything (installing what is missing), then runs the demo: Java
# threads scoring loan applications with the Python model in examples/model.
#   scripts/demo.sh [build-dir] [--requests N] [--threads T]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build="$(mkdir -p "$1" && cd "$1" && pwd)"
  shift
fi

echo "== setting up: packages, configure, build ($build)"
"$root/scripts/setup.sh" "$build"

java="$(sed -n 's/^Java_JAVA_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")"
echo "== running the demo with $java"
# Each call's module-cache hit writes one trace line; they are counted, not shown.
# faulthandler would take the SIGSEGV that the JVM relies on.
unset PYTHONFAULTHANDLER
XAN_PKGS="$root/examples/model" PYTHONDONTWRITEBYTECODE=1 "$java" \
  -Djava.library.path="$build/lib" \
  -cp "$build/examples/xanpy-caller.jar:$build/examples/xanpy-demo.jar" \
  tovi.xan.model.demo.ScoringDemo "$@" \
  | awk '/^get_module_from_cache,/ { hits++; next }
         { print; fflush() }
         END { if (hits) printf "(libxanpy traced %d module-cache hits; not shown)\n", hits }'
