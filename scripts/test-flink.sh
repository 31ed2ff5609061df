#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Flink integration (flink/, examples/flink/) against a build tree of scripts/setup.sh:
#   scripts/test-flink.sh [build-dir]                    the MiniCluster tests (JUnit 5)
#   scripts/test-flink.sh [build-dir] --bench [records]  records/s: Flink at parallelism 1, 2, 4
#                                                        beside a plain Java loop
#   scripts/test-flink.sh [build-dir] --demo [options]   the example job on a local cluster
#                                                        (options: see ScoringJob)
# Builds the tree's libxanpy.so and Java API jar first (XAN_FLINK_NO_BUILD=1 skips that, as
# CTest does). Maven runs offline when ~/.m2 holds all it needs, else fetches it once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build="$(cd "$1" && pwd)"
  shift
fi
mode="${1:-test}"
[ $# -gt 0 ] && shift

if [ "${XAN_FLINK_NO_BUILD:-0}" != 1 ]; then
  cmake --build "$build" --target xanpy xanpy_java -j 8 >/dev/null
fi

maven_shown='^(\||[0-9]+ applicants)|Tests run:|WARN|ERROR'
# shellcheck source=scripts/maven-run.sh
source "$root/scripts/maven-run.sh"

# flink/ through the root pom's reactor, so that its tovi.xan:xanpy is this tree's java/,
# not whatever ~/.m2 holds; the Java API's own tests are the maven test's.
flink_only=(-pl flink -am -Dsurefire.failIfNoSpecifiedTests=false)

case "$mode" in
  test)
    maven "$root/pom.xml" "${flink_only[@]}" verify -Dtest='tovi.xan.flink.*Test'
    ;;
  --bench)
    maven "$root/pom.xml" "${flink_only[@]}" verify -Dtest=ThroughputReport -Dxanpy.flink.bench="${1:-200000}" -Dxanpy.flink.jvm=-Xshare:auto
    ;;
  --demo)
    classpath="$build/flink/classpath.txt"
    maven "$root/pom.xml" "${flink_only[@]}" test-compile dependency:build-classpath -Dmdep.includeScope=test \
      -Dmdep.outputFile="$classpath"
    java -Xss16m -Djava.library.path="$build/lib" \
      -Dorg.slf4j.simpleLogger.defaultLogLevel=error \
      -cp "$build/flink/classes:$build/flink/test-classes:$(cat "$classpath")" \
      tovi.xan.examples.flink.ScoringJob \
      --model-dir "$root/examples/flink/model:$root/examples/model" --parallelism 4 "$@"
    ;;
  *)
    echo "unknown mode $mode (--bench, --demo)" >&2
    exit 2
    ;;
esac
