# SPDX-License-Identifier: Apache-2.0
"""Functions the starter's tests call."""


def add(a, b):
    return a + b


def reject(reason):
    raise ValueError(reason)
