# SPDX-License-Identifier: Apache-2.0
"""The same small step as a module function, as a method, and through a callback."""


def score(x):
    return x * 2.0


class Model:
    def __init__(self, scale):
        self.scale = scale

    def score(self, x):
        return x * self.scale


def apply(f, x):
    return f(x)
