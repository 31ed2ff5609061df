# SPDX-License-Identifier: Apache-2.0
"""The model that Hello.java calls: an object held across calls, and a dict in, a dict out."""


class Model:
    """Made once by Java and held: its state lives between calls."""

    def __init__(self, slope):
        self.slope = slope
        self.calls = 0

    def predict(self, x):
        self.calls += 1
        return self.slope * x + 1.0


def predict(features):
    return {"greeting": "hello, " + features["name"], "y": 2.0 * features["x"] + 1.0}
