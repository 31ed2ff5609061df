#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Spring Boot starter and its example service against a build tree of scripts/setup.sh:
#   scripts/test-spring.sh [build-dir]
# 1. java/pom.xml: install tovi.xan:xanpy (its tests are the maven test's);
# 2. spring/pom.xml: the starter's tests (a Spring context per case, the tree's libxanpy.so
#    under -Xcheck:jni), then install tovi.xan:xanpy-spring-boot-starter;
# 3. examples/spring/: the scoring service's test over HTTP on a random port, with the
#    scikit-learn of the tree's venv (exit 77, skipped, when the venv has none).
# Builds the tree's libxanpy.so and jar first (XAN_MAVEN_NO_BUILD=1 skips that, as CTest does).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"

if [ "${XAN_MAVEN_NO_BUILD:-0}" != 1 ]; then
  cmake --build "$build" --target xanpy xanpy_java -j 8 >/dev/null
fi
# faulthandler would take the SIGSEGV that the JVM relies on.
unset PYTHONFAULTHANDLER
export PYTHONDONTWRITEBYTECODE=1

maven_shown='Tests run:|WARN|ERROR'
# shellcheck source=scripts/maven-run.sh
source "$root/scripts/maven-run.sh"

# One tree at a time installs into ~/.m2 and tests against what it installed.
exec 9>/tmp/xanpy-maven-repository.lock
flock 9

echo "== java/pom.xml: install tovi.xan:xanpy"
maven "$root/java/pom.xml" install -DskipTests
echo "== spring/pom.xml: the starter's tests, then install it"
maven "$root/spring/pom.xml" install
if ! "$build/venv/bin/python" -c "import sklearn" 2>/dev/null; then
  echo "no scikit-learn in $build/venv: the example service's test is skipped"
  exit 77
fi
echo "== examples/spring: the scoring service over HTTP"
maven "$root/examples/spring/pom.xml" verify
