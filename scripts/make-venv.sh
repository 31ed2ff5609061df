#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes a virtual environment for the embedded CPython with the packages the
# tests, benchmarks and the model demo use, from PyPI, pinned to versions
# that have wheels for that Python.
#   scripts/make-venv.sh <python-binary> <venv-dir> [embeddings]
# With `embeddings`: what the embeddings demo needs instead (onnxruntime,
# tokenizers, huggingface_hub, numpy).
# Prints the reason and exits 0 without a venv when the packages cannot be had
# (the tests that need them then skip with that reason).
set -euo pipefail
python="$1"
venv="$2"
set_name="${3:-tests}"
version="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
if [ "$set_name" = embeddings ]; then
  # tokenizers after 0.15 and 1.x: no Python 3.7, and a new API.
  case "$version" in
    3.7) pins=(onnxruntime==1.14.1 tokenizers==0.15.2 huggingface_hub==0.16.4 numpy==1.21.6) ;;
    3.13) pins=(onnxruntime==1.32.0 tokenizers==0.22.2 huggingface_hub==1.33.0 numpy==2.5.5) ;;
    *) pins=(onnxruntime "tokenizers<0.23" huggingface_hub numpy) ;;
  esac
else
  case "$version" in
    3.7) pins=(numpy==1.21.6 scipy==1.7.3 scikit-learn==1.0.2 pytest==7.4.4 hypothesis==6.79.4) ;;
    # numpy 2's f2py tests run `meson` (from the venv's bin, first on PATH) when
    # their modules load.
    3.13) pins=(numpy==2.5.5 scipy==1.18.1 scikit-learn==1.10.0 pytest==9.2.0 hypothesis==6.177.1
                meson==1.12.1) ;;
    *) pins=(numpy scipy scikit-learn pytest hypothesis) ;;
  esac
fi
stamp="$venv/.xanpy-pins"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${pins[*]}" ] && [ -x "$venv/bin/python" ]; then
  exit 0
fi
echo "== virtual environment $venv (CPython $version): ${pins[*]}"
rm -rf "$venv"
if ! "$python" -m venv "$venv" >/dev/null 2>&1; then
  echo "== no virtual environment: '$python -m venv' failed"
  rm -rf "$venv"
  exit 0
fi
if ! "$venv/bin/python" -m pip install -q --disable-pip-version-check "${pins[@]}" >"$venv.log" 2>&1; then
  echo "== no virtual environment: pip could not install ${pins[*]} (see $venv.log)"
  rm -rf "$venv"
  exit 0
fi
echo "${pins[*]}" > "$stamp"
