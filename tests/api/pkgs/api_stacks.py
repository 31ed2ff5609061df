# SPDX-License-Identifier: Apache-2.0
"""Work that needs more stack than Java's default 1 MiB thread has."""


def until_limit():
    """Recursion through sorted(key=...) (a C function calling back into Python) until
    Python's own limit stops it."""
    def deeper(depth):
        return sorted([depth], key=lambda _: deeper(depth + 1))[0]
    try:
        deeper(0)
    except RecursionError:
        return 'RecursionError'
    return 'no limit'


def nested(frames):
    """Plain recursion `frames` Python frames deep; returns `frames`."""
    def deeper(left):
        return 0 if left == 0 else deeper(left - 1) + 1
    return deeper(frames)


def inverse_sum(n):
    """numpy.linalg.inv of an n x n matrix (OpenBLAS uses its threads from about 100)."""
    import numpy
    matrix = numpy.arange(n * n, dtype=float).reshape(n, n) % 7 + n * numpy.eye(n)
    return round(float(numpy.linalg.inv(matrix).dot(matrix).trace()))
