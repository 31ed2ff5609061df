#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Maven build of the Java API against a build tree of scripts/setup.sh:
#   scripts/test-maven.sh [build-dir]
# 1. pom.xml: `mvn install` of java/ (the JUnit tests against the tree's libxanpy.so under
#    -Xcheck:jni, then the jar, sources and Javadoc jars into the local repository ~/.m2) and
#    of flink/ (its jar; its MiniCluster tests are the flink test's), then the Spring Boot
#    starter (spring/pom.xml, without its tests: see test-spring.sh);
# 2. its jar's manifest entries are the CMake jar's;
# 3. tests/maven-consumer/: an application that depends on tovi.xan:xanpy:<the tree's version>,
#    run by its JUnit test.
# Builds the tree's libxanpy.so and jar first (XAN_MAVEN_NO_BUILD=1 skips that, as CTest does).
# Maven runs offline when ~/.m2 holds all it needs, else fetches what is missing once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"

if [ "${XAN_MAVEN_NO_BUILD:-0}" != 1 ]; then
  cmake --build "$build" --target xanpy xanpy_java -j 8 >/dev/null
fi
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [ -z "$version" ]; then
  echo "no CMAKE_PROJECT_VERSION in $build/CMakeCache.txt" >&2
  exit 1
fi


maven_shown='^hello|Tests run:|WARN|ERROR'
# shellcheck source=scripts/maven-run.sh
source "$root/scripts/maven-run.sh"

# The entries the CMake jar's manifest template (java/MANIFEST.MF.in) sets, from a jar.
manifest_entries() {
  unzip -p "$1" META-INF/MANIFEST.MF | tr -d '\r' |
    grep -E '^(Automatic-Module-Name|Enable-Native-Access|Implementation-Title|Implementation-Version):' |
    sort
}

# Every tree installs the same coordinates into ~/.m2: one tree at a time installs and runs
# the consumer against what it installed.
exec 9>/tmp/xanpy-maven-repository.lock
flock 9

echo "== pom.xml: tests, then install tovi.xan:xanpy:$version and tovi.xan:xanpy-flink:$version"
maven "$root/pom.xml" install -Dxanpy.flink.skipTests=true
if [ ! -f "$HOME/.m2/repository/tovi/xan/xanpy-flink/$version/xanpy-flink-$version.jar" ]; then
  echo "mvn install did not install tovi.xan:xanpy-flink:$version into ~/.m2" >&2
  exit 1
fi
maven_jar="$build/maven/xanpy/xanpy-$version.jar"
if ! diff <(manifest_entries "$build/java/xanpy.jar") <(manifest_entries "$maven_jar"); then
  echo "the manifests of $build/java/xanpy.jar (<) and $maven_jar (>) differ" >&2
  exit 1
fi
# The Spring Boot starter beside it (its tests run in scripts/test-spring.sh).
echo "== spring/pom.xml: install tovi.xan:xanpy-spring-boot-starter:$version"
maven "$root/spring/pom.xml" install -DskipTests
echo "== tests/maven-consumer: depends on tovi.xan:xanpy:$version"
maven "$root/tests/maven-consumer/pom.xml" verify -Dxanpy.version="$version"
