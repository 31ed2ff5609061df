#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the tests that start the real `java` launcher (CTest labels launcher and
# e2e) of a configured and built tree with a JDK 25 instead of the build's JDK.
#   scripts/test-jdk25.sh [build-dir] [extra ctest arguments...]
# The JDK is JDK25_JAVA (a bin/java) when set, else the first JDK 25 among
# `update-alternatives --list java` and /usr/lib/jvm/*25*. Without one the
# script says so and exits 0.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true

# Prints the feature version of a java launcher (17, 25, ...), or nothing.
java_feature_version() {
  "$1" -version 2>&1 | sed -n 's/^.* version "\([0-9][0-9]*\).*/\1/p' | head -n 1
}

find_jdk25() {
  local candidates=()
  if command -v update-alternatives >/dev/null 2>&1; then
    while IFS= read -r line; do candidates+=("$line"); done \
      < <(update-alternatives --list java 2>/dev/null || true)
  fi
  for java in /usr/lib/jvm/*25*/bin/java; do
    [ -x "$java" ] && candidates+=("$java")
  done
  for java in "${candidates[@]}"; do
    if [ -x "$java" ] && [ "$(java_feature_version "$java")" = "25" ]; then
      echo "$java"
      return 0
    fi
  done
  return 1
}

java="${JDK25_JAVA:-}"
if [ -z "$java" ] && ! java="$(find_jdk25)"; then
  echo "== no JDK 25 found (update-alternatives --list java, /usr/lib/jvm/*25*):" \
       "skipping the JDK 25 launcher tests"
  exit 0
fi
if [ ! -d "$build" ]; then
  echo "no build directory '$build': configure and build first" >&2
  exit 2
fi

echo "== launcher tests with $java ($("$java" -version 2>&1 | head -n 1))"
# JDK 25 warns about restricted methods at System.loadLibrary unless native
# access is granted. Its -Xcheck:jni reports no local-reference overflows;
# those are checked on the build's JDK.
XAN_TEST_JAVA="$java" \
XAN_TEST_JAVA_OPTIONS="--enable-native-access=ALL-UNNAMED" \
  ctest --test-dir "$build" -L 'launcher|e2e' --no-tests=error --output-on-failure \
        -j "$(nproc)" "$@"
