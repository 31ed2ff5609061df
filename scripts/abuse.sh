#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The abuse run: every scenario of tests/abuse, each round a JVM of its own under the real
# java launcher with -Xcheck:jni, with only xanpy.jar and libxanpy.so. Prints one line per
# scenario (rounds, passed, failed, crashed, hung) and exits non-zero if any round did not
# pass. Too slow for CI (about 15-25 minutes for 10 rounds): run it by hand after changes
# to signals, stops, forks, stacks or interrupts.
#
#   scripts/abuse.sh [build-dir] [rounds]
#
# ABUSE_SCENARIOS="a b" runs only those; ABUSE_JOBS (default 3) rounds run at once;
# ABUSE_TIMEOUT (default 240) seconds make a round a hang. Logs: <build-dir>/abuse/.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
rounds=${2:-10}
[[ $build = /* ]] || build=$root/$build
jobs=${ABUSE_JOBS:-3}
limit=${ABUSE_TIMEOUT:-240}

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[[ -f $build/CMakeCache.txt ]] || { echo "abuse: $build is not configured (scripts/setup.sh $build)" >&2; exit 2; }
cmake --build "$build" -j4 --target xanpy xanpy_java >/dev/null || { echo "abuse: build failed" >&2; exit 2; }
java=$(cache_value Java_JAVA_EXECUTABLE)
javac=$(cache_value Java_JAVAC_EXECUTABLE)
python_version=$(cache_value XANPY_PYTHON_BINARY | sed -n "s|.*python\([0-9.]*\)$|\1|p")
jar=$build/java/xanpy.jar
libdir=$(dirname "$(find "$build/lib" -name 'libxanpy.so' | head -n 1)")
out=$build/abuse
rm -rf "$out" && mkdir -p "$out/classes"
"$javac" -Xlint:all -Werror -d "$out/classes" -cp "$jar" "$root"/tests/abuse/java/xan/abuse/*.java \
  || { echo "abuse: javac failed" >&2; exit 2; }

all=$("$java" -cp "$jar:$out/classes" xan.abuse.AbuseMain)
if [[ -n ${ABUSE_SCENARIOS:-} ]]; then
  scenarios=$ABUSE_SCENARIOS
elif [[ $python_version == 3.13 ]]; then
  scenarios=$all
else
  scenarios=$(tr ' ' '\n' <<<"$all" | grep -v '^pool-' | tr '\n' ' ')  # the pool needs 3.13
fi
venv=$build/venv

# One round: a JVM in a session of its own, so that children left behind can be found.
# Writes the verdict (passed, failed, crashed, hung) and why to $dir/verdict.
run_round() {
  local scenario=$1 round=$2 dir=$out/$1/$2
  mkdir -p "$dir"
  local extra=()
  [[ $scenario == faulthandler-env ]] && extra=(env PYTHONFAULTHANDLER=1)
  local t0=$SECONDS
  ( cd "$dir" && exec setsid bash -c 'echo $$ >session; exec "$@"' abuse-round \
      "${extra[@]}" timeout -s QUIT -k 10 "$limit" \
      "$java" -Xcheck:jni -Djava.library.path="$libdir" -XX:ErrorFile="$dir/hs_err_%p.log" \
      -Dxan.abuse.model="$root/tests/abuse/pkgs" -Dxan.abuse.venv="$venv" \
      -Dxan.abuse.seed="$round" -cp "$jar:$out/classes" xan.abuse.AbuseMain "$scenario" \
      >"$dir/out" 2>&1 )
  local rc=$? took=$((SECONDS - t0)) why=()
  # Children of the round (spawned pool workers, forks) get a moment to follow the JVM.
  local session left=""
  session=$(cat "$dir/session")
  for _ in 1 2 3 4 5; do
    left=$(pgrep -s "$session" || true)
    [[ -z $left ]] && break
    sleep 1
  done
  if [[ -n $left ]]; then
    ps -o pid,args -p "$(tr '\n' ',' <<<"$left" | sed 's/,$//')" >"$dir/left" 2>/dev/null
    for pid in $left; do kill -9 "$pid" 2>/dev/null; done
    why+=("processes left: $(tail -n +2 "$dir/left" | tr '\n' ';')")
  fi
  local verdict=passed
  if grep -q '^HANG ' "$dir/out" || { [[ $rc == 124 || $rc == 137 ]] && ((took >= limit)); }; then
    verdict=hung
    why+=("$(grep -m1 '^HANG ' "$dir/out" || echo "no exit after $limit s")")
  elif compgen -G "$dir/hs_err_*.log" >/dev/null || grep -q 'Fatal Python error' "$dir/out" \
      || grep -q 'A fatal error has been detected' "$dir/out" || ((rc >= 128)); then
    verdict=crashed
    why+=("exit $rc; $(grep -m1 -e 'Fatal Python error' -e '# Problematic frame' -A1 "$dir/out" "$dir"/hs_err_*.log 2>/dev/null | tr '\n' ' ')")
  else
    local warnings
    warnings=$(grep -E 'WARNING in native method|exceeds capacity|FATAL ERROR in native method|JNI call made with exception pending' "$dir/out" | head -n 3)
    [[ -n $warnings ]] && why+=("JNI: $warnings")
    [[ $rc != 0 ]] && why+=("exit $rc: $(grep -m3 '^FAIL' "$dir/out" | tr '\n' ';')")
    grep -q "^ok $scenario\$" "$dir/out" || why+=("no ok line")
    ((${#why[@]} > 0)) && verdict=failed
  fi
  echo "$took" >"$dir/seconds"
  printf '%s %s\n' "$verdict" "${why[*]:-}" >"$dir/verdict"
}

echo "abuse: CPython $python_version, $rounds rounds, $jobs at once, logs in $out"
status=0
for scenario in $scenarios; do
  for ((round = 1; round <= rounds; round++)); do
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
    run_round "$scenario" "$round" &
  done
done
wait
for scenario in $scenarios; do
  declare -A count=([passed]=0 [failed]=0 [crashed]=0 [hung]=0)
  longest=0
  for ((round = 1; round <= rounds; round++)); do
    verdict=$(cut -d' ' -f1 "$out/$scenario/$round/verdict")
    count[$verdict]=$((count[$verdict] + 1))
    took=$(cat "$out/$scenario/$round/seconds")
    ((took > longest)) && longest=$took
  done
  printf '%-31s rounds %3d  passed %3d  failed %3d  crashed %3d  hung %3d  (longest %d s)\n' \
    "$scenario" "$rounds" "${count[passed]}" "${count[failed]}" "${count[crashed]}" \
    "${count[hung]}" "$longest"
  for ((round = 1; round <= rounds; round++)); do
    read -r verdict why <"$out/$scenario/$round/verdict"
    [[ $verdict == passed ]] || echo "    round $round $verdict: ${why:0:400} ($out/$scenario/$round)"
  done
  ((count[passed] == rounds)) || status=1
  unset count
done
exit $status
