#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the venv and model for parallel_bench's embeddings row (not run by the tests):
#   bench/embeddings_venv.sh PYTHON DIR
# DIR/venv gets numpy, onnxruntime, tokenizers and huggingface_hub for PYTHON (e.g. the
# build's CPython); DIR/model gets all-MiniLM-L6-v2's ONNX export and tokenizer from the
# Hugging Face hub. Then run, e.g.:
#   XAN_BENCH_EMBEDDINGS=DIR/model XAN_BENCH_EMBEDDINGS_VENV=DIR/venv build/bench/parallel_bench
set -euo pipefail
python=${1:?usage: embeddings_venv.sh PYTHON DIR}
dir=${2:?usage: embeddings_venv.sh PYTHON DIR}
mkdir -p "$dir"
[ -x "$dir/venv/bin/python" ] || "$python" -m venv "$dir/venv"
"$dir/venv/bin/python" -m pip install -q --upgrade pip
# tokenizers' newest wheels claim CPython 3.7 but need 3.8's API: 0.14 is the last that loads.
tokenizers=tokenizers
if "$dir/venv/bin/python" -c 'import sys; sys.exit(sys.version_info >= (3, 8))'; then
  tokenizers='tokenizers<0.15'
fi
"$dir/venv/bin/python" -m pip install -q numpy onnxruntime "$tokenizers" huggingface_hub
"$dir/venv/bin/python" - "$dir/model" <<'PY'
import os
import shutil
import sys

from huggingface_hub import hf_hub_download

target = sys.argv[1]
os.makedirs(target, exist_ok=True)
for remote, local in (("onnx/model.onnx", "model.onnx"), ("tokenizer.json", "tokenizer.json")):
    shutil.copy(hf_hub_download("Xenova/all-MiniLM-L6-v2", remote), os.path.join(target, local))
print("model in", target)
PY
"$dir/venv/bin/python" -c "import onnxruntime, tokenizers; print('onnxruntime', onnxruntime.__version__, 'tokenizers', tokenizers.__version__)"
