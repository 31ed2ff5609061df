# SPDX-License-Identifier: Apache-2.0
"""examples/sklearn's cancer_model.score_batch, recording each batch's size and
its own time (the model's call alone), for bench/batching_bench."""
import time

import cancer_model

_sizes = []
_nanos = []


def score_batch(rows):
    start = time.perf_counter()
    scores = cancer_model.score_batch(rows)
    _nanos.append(int((time.perf_counter() - start) * 1e9))
    _sizes.append(len(rows))
    return scores


def stats():
    """[batches, mean size, median own nanoseconds] since the last call; forgets them."""
    count = len(_sizes)
    if count == 0:
        return [0, 0.0, 0]
    mean = float(sum(_sizes)) / count
    median = sorted(_nanos)[count // 2]
    del _sizes[:]
    del _nanos[:]
    return [count, mean, median]
