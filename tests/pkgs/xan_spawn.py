# SPDX-License-Identifier: Apache-2.0
"""A function for a multiprocessing child started by spawn."""


def square(x):
    return x * x
