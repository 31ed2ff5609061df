# SPDX-License-Identifier: Apache-2.0
"""Plain-Python loops over examples/sklearn's cancer_model, the floors of
bench/model_bench: the venv's python serves them to the benchmark, and the
benchmark calls the same functions inside the embedded interpreter.

  python model_rates.py row N        nanoseconds of N score_row calls
  python model_rates.py batch N B    nanoseconds of N score_batch calls of B rows
  python model_rates.py serve CORE   reads such lines ("row N", "batch N B")
                                     from stdin, answers each with the loop's
                                     nanoseconds, its main thread on CPU CORE
                                     (-1: where the system puts it)

Each loop scores the held-out rows in turn (row i, batch b*B..b*B+B-1, modulo
their number), as the Java side of the benchmark does. The rows and batches
are made, and the model warmed up, once per process.
"""
import os
import sys
import time

import cancer_model

_WARM_UP = 300
_rows = []
_batches = {}  # size -> the batches of that size


def _prepared_rows():
    if not _rows:
        _rows.extend(cancer_model.row_dict(i) for i in range(len(cancer_model.rows())))
        for i in range(_WARM_UP):
            cancer_model.score_row(_rows[i % len(_rows)])
    return _rows


def _prepared_batches(size):
    if size not in _batches:
        count = len(cancer_model.rows())
        _batches[size] = [cancer_model.batch_rows(b * size, size) for b in range(count)]
        for b in range(_WARM_UP):
            cancer_model.score_batch(_batches[size][b % count])
    return _batches[size]


def time_rows(n):
    """Nanoseconds of n score_row calls on prebuilt dicts."""
    rows = _prepared_rows()
    score = cancer_model.score_row
    start = time.perf_counter()
    for i in range(n):
        score(rows[i % len(rows)])
    return int((time.perf_counter() - start) * 1e9)


def time_batches(n, size):
    """Nanoseconds of n score_batch calls of `size` rows each on prebuilt arrays."""
    batches = _prepared_batches(size)
    score = cancer_model.score_batch
    start = time.perf_counter()
    for b in range(n):
        score(batches[b % len(batches)])
    return int((time.perf_counter() - start) * 1e9)


def run(words):
    """The nanoseconds of the loop that `words` name: ["row", N] or ["batch", N, B]."""
    if words[0] == "row":
        return time_rows(int(words[1]))
    return time_batches(int(words[1]), int(words[2]))


def serve(core):
    # The model's imports have started numpy's own threads by now: only this
    # thread moves.
    if core >= 0:
        os.sched_setaffinity(0, {core})
    for line in sys.stdin:
        print(run(line.split()), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]))
    else:
        print(run(sys.argv[1:]))
