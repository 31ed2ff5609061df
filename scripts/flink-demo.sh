#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Flink example job on a local MiniCluster at parallelism 4:
#   scripts/flink-demo.sh [build-dir] [--records N] [--model-dir DIRS --module M --function F] ...
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build="$1"
  shift
  exec "$here/test-flink.sh" "$build" --demo "$@"
fi
exec "$here/test-flink.sh" --demo "$@"
