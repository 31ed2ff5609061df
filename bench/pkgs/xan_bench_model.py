# SPDX-License-Identifier: Apache-2.0
"""The pool benchmark's model: a pure-Python score(dict) -> dict, six numeric
features in, three probabilities out (a linear model with a softmax)."""
import math

FEATURES = ("age", "income", "debt_ratio", "late_payments", "years_at_address", "has_guarantor")
# (mean, scale) per feature, then one row of weights and a bias per label.
SCALING = ((41.0, 12.0), (52000.0, 21000.0), (0.35, 0.18), (1.2, 1.5), (6.0, 4.5), (0.2, 0.4))
LABELS = ("approve", "review", "decline")
WEIGHTS = (
    ((0.3, 0.9, -1.4, -0.8, 0.2, 0.5), 0.4),
    ((0.0, -0.1, 0.6, 0.4, -0.1, -0.2), 0.0),
    ((-0.2, -0.8, 1.3, 0.9, -0.2, -0.6), -0.5),
)


def score(features):
    x = [(float(features[name]) - mean) / scale
         for name, (mean, scale) in zip(FEATURES, SCALING)]
    logits = [sum(w * v for w, v in zip(row, x)) + bias for row, bias in WEIGHTS]
    top = max(logits)
    exps = [math.exp(value - top) for value in logits]
    total = sum(exps)
    return {label: value / total for label, value in zip(LABELS, exps)}


def allocate():
    """Work that allocates and frees many small objects: dicts, lists, strs, floats."""
    rows = [{"id": i, "name": "row%d" % i, "values": [i * 0.5, i + 1.0]} for i in range(40)]
    return len(rows)
