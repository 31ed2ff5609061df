#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what the build needs (Debian 12), then configures and builds.
#   scripts/setup.sh [build-dir] [extra cmake arguments...]
# Environment: XANPY_PYTHON_VERSION (default 3.7), Python3_ROOT_DIR, JAVA_HOME.
# The CPython is pyenv's of that version, else Debian's own (3.11 on Debian 12).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true

# libpython3-dev, dpkg-dev and file: the Debian package test (a build against
# Debian's CPython, cpack's dpkg-shlibdeps).
packages=(cmake g++ make pkg-config googletest libgtest-dev libbenchmark-dev openjdk-17-jdk-headless
          libpython3-dev dpkg-dev file maven)

# Without pyenv's CPython of that version (a shared libpython, as the build
# looks for it), Debian's own one (libpython3-dev) is embedded instead, with
# its python3 and venv's pip (python3-venv). A tree configured before keeps
# its choice unless a version or root is given.
python_version="${XANPY_PYTHON_VERSION:-}"
python_root="${Python3_ROOT_DIR:-}"
fallback_from=""
if [ -z "$python_root" ] && { [ -n "$python_version" ] || [ ! -f "$build/CMakeCache.txt" ]; }; then
  pyenv_root="${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}"
  if ! compgen -G "$pyenv_root/versions/${python_version:-3.7}.*/lib/libpython${python_version:-3.7}*.so" \
       >/dev/null; then
    fallback_from="CPython ${python_version:-3.7} in $pyenv_root/versions"
    python_root="/usr"
    packages+=(python3 python3-venv)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake_args=(-S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}")
if [ -n "$fallback_from" ]; then
  echo "== no $fallback_from: using Debian's CPython $(pkg-config --modversion python3-embed)" \
       "(/usr, libpython3-dev) instead"
  cmake_args+=(-DXANPY_PYTHON_VERSION=)  # any version at that root
elif [ -n "$python_version" ]; then
  cmake_args+=(-DXANPY_PYTHON_VERSION="$python_version")
fi
[ -n "$python_root" ] && cmake_args+=(-DPython3_ROOT_DIR="$python_root")
echo "== configuring $build"
cmake "${cmake_args[@]}" "$@" >/dev/null
echo "== building"
cmake --build "$build" -j "$(nproc)"

# numpy, scipy, scikit-learn and pytest for the embedded CPython, in
# $build/venv (XANPY_VENV=0 skips it): the tests that need them skip without.
if [ "${XANPY_VENV:-1}" != 0 ]; then
  python="$(sed -n 's/^XANPY_PYTHON_BINARY:[A-Z]*=//p' "$build/CMakeCache.txt")"
  "$root/scripts/make-venv.sh" "$python" "$build/venv"
fi
