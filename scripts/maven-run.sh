# SPDX-License-Identifier: Apache-2.0
# Sourced by the Maven scripts. Needs $build (the build tree under test) and
# $maven_shown (a regex of the log lines shown on success).
#   maven POM ARGS...: offline first; online only when the offline run lacked an artifact.
jni_misuse="WARNING in native method|exceeds capacity|FATAL ERROR in native method|JNI call made with exception pending"
maven() {
  local pom="$1" log status=0
  shift
  log="$(mktemp)"
  mvn -B -ntp -o -f "$pom" -Dxanpy.build="$build" "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] && grep -q "in offline mode" "$log"; then
    echo "== fetching what ~/.m2 lacks from Maven Central"
    status=0
    mvn -B -ntp -f "$pom" -Dxanpy.build="$build" "$@" >"$log" 2>&1 || status=$?
  fi
  # HotSpot's lines for JNI misuse (the tests run with -Xcheck:jni) fail the run.
  if [ "$status" -eq 0 ] && grep -E "$jni_misuse" "$log"; then
    status=1
  fi
  if [ "$status" -ne 0 ]; then
    cat "$log"
  else
    grep -E "$maven_shown" "$log" || true
  fi
  rm -f "$log"
  return "$status"
}
