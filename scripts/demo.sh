#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds everything (installing what is missing), then runs a demo:
#   scripts/demo.sh [build-dir] [--requests N] [--threads T] [--interpreters I]
#       Java threads scoring loan applications with the Python model in
#       examples/model. With I > 1 (a CPython 3.13 build, e.g.
#       XANPY_PYTHON_VERSION=3.13 scripts/demo.sh build-py313 --interpreters 8)
#       it scores the batch again on I interpreters and prints both throughputs.
#   scripts/demo.sh [build-dir] --model sklearn [--requests N] [--threads T] [--batch B]
#       a Java service scoring rows with a scikit-learn model
#       (examples/sklearn/model) from the build's virtual environment, one
#       row per call and in batches, checked against plain Python
#   scripts/demo.sh [build-dir] --model embeddings [--source NAME_OR_FOLDER] [--queries N]
#       [--threads T] [--batch B]
#       a Java semantic-search service with a sentence-embedding model from
#       the Hugging Face hub (default Xenova/all-MiniLM-L6-v2, the ONNX weights
#       of sentence-transformers/all-MiniLM-L6-v2; or a folder holding
#       onnx/model.onnx and tokenizer.json), in its own venv
#       ($build/venv-embeddings), checked against plain Python byte for byte
#   scripts/demo.sh [build-dir] --model spring [Spring Boot options, e.g. --server.port=8080]
#       the same model behind a Spring Boot REST service (examples/spring) with the
#       starter's health indicator and meters; it prints its URLs (a free port by default)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build="$(mkdir -p "$1" && cd "$1" && pwd)"
  shift
fi
model=""
if [ $# -gt 1 ] && [ "$1" = "--model" ]; then
  model="$2"
  shift 2
fi
case "$model" in
  ""|sklearn|embeddings|spring) ;;
  *) echo "demo.sh: unknown model '$model' (there are: sklearn, embeddings, spring)" >&2; exit 2 ;;
esac

echo "== setting up: packages, configure, build ($build)"
"$root/scripts/setup.sh" "$build"

java="$(sed -n 's/^Java_JAVA_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")"
# Only what a user has: the demo's executable jar (its manifest puts
# java/xanpy.jar on the class path and grants native access) and libxanpy.so.
# faulthandler would take the SIGSEGV that the JVM relies on.
unset PYTHONFAULTHANDLER
export PYTHONDONTWRITEBYTECODE=1
if [ "$model" = sklearn ]; then
  if [ ! -x "$build/venv/bin/python" ]; then
    echo "demo.sh: no virtual environment in $build/venv (see the set-up's output above)" >&2
    exit 1
  fi
  echo "== running the scikit-learn model demo with $java"
  exec "$java" -Djava.library.path="$build/lib" -jar "$build/examples/xanpy-model-demo.jar" \
    --venv "$build/venv" --models "$root/examples/sklearn/model" "$@"
fi
case "$model" in
  embeddings)
    python="$(sed -n 's/^XANPY_PYTHON_BINARY:[A-Z]*=//p' "$build/CMakeCache.txt")"
    "$root/scripts/make-venv.sh" "$python" "$build/venv-embeddings" embeddings
    if [ ! -x "$build/venv-embeddings/bin/python" ]; then
      echo "demo.sh: no virtual environment in $build/venv-embeddings (see above)" >&2
      exit 1
    fi
    # The JVM, its embedded Python and the plain python it starts keep HF_HOME
    # and the HF_HUB_* settings: the download goes through huggingface_hub.
    echo "== running the embeddings demo with $java"
    exec "$java" -Djava.library.path="$build/lib" -jar "$build/examples/xanpy-embeddings-demo.jar" \
      --venv "$build/venv-embeddings" --models "$root/examples/embeddings/model" "$@" ;;
esac
if [ "$model" = spring ]; then
  if [ ! -x "$build/venv/bin/python" ]; then
    echo "demo.sh: no virtual environment in $build/venv (see the set-up's output above)" >&2
    exit 1
  fi
  maven_shown='ERROR'
  # shellcheck source=scripts/maven-run.sh
  source "$root/scripts/maven-run.sh"
  echo "== installing the Java API and the Spring Boot starter into ~/.m2, packaging the service"
  maven "$root/java/pom.xml" install -DskipTests
  maven "$root/spring/pom.xml" install -DskipTests
  maven "$root/examples/spring/pom.xml" package -DskipTests
  port=(--server.port=0)  # a free port, unless the command line names one
  case " $* " in *" --server.port="*) port=() ;; esac
  echo "== running the Spring Boot scoring service with $java (Ctrl-C stops it)"
  exec "$java" -Djava.library.path="$build/lib" \
    -jar "$build/maven/spring-example/xanpy-spring-example-0.1.0.jar" \
    --xanpy.module-directories="$root/examples/sklearn/model" \
    --xanpy.virtual-environment="$build/venv" "${port[@]}" "$@"
fi
echo "== running the demo with $java"
exec "$java" -Djava.library.path="$build/lib" \
  -jar "$build/examples/xanpy-demo.jar" --models "$root/examples/model" "$@"
