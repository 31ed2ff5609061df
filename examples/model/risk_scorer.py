# SPDX-License-Identifier: Apache-2.0
"""Credit-risk scorer: a linear model with a softmax over three decisions.

Called from Java as python.function("risk_scorer", "score").invoke(features, weights):

  features  a flat map of one applicant's values, by name (see FEATURES); an
            optional "request_id" string is echoed back.
  weights   one row per decision (see LABELS), one column per feature in the
            order of FEATURES plus a last column for the bias.

Returns {"score": probability of the chosen decision, "label": the decision,
"contributions": one float per feature for the chosen decision's row,
"metadata": {...}}.
"""
import math

MODEL_VERSION = 3

# name -> (mean, scale): each value is standardised before it is weighted.
FEATURES = (
    ("age", 41.0, 12.0),
    ("income", 52000.0, 21000.0),
    ("debt_ratio", 0.35, 0.18),
    ("late_payments", 1.2, 1.5),
    ("years_at_address", 6.0, 4.5),
    ("has_guarantor", 0.2, 0.4),
)
LABELS = ("approve", "review", "decline")

class ScoringError(ValueError):
    """The request or the weights do not fit the model."""


def _feature_vector(features):
    vector = []
    for name, mean, scale in FEATURES:
        if name not in features:
            raise ScoringError("feature '%s' is missing" % name)
        value = features[name]
        if isinstance(value, str) or value is None:
            raise ScoringError("feature '%s' must be a number, got %r" % (name, value))
        vector.append((float(value) - mean) / scale)
    return vector


def _check_weights(weights):
    columns = len(FEATURES) + 1
    if len(weights) != len(LABELS):
        raise ScoringError("weights need %d rows (%s), got %d"
                           % (len(LABELS), ", ".join(LABELS), len(weights)))
    for index, row in enumerate(weights):
        if row is None or len(row) != columns:
            raise ScoringError("weight row %d needs %d columns, got %s"
                               % (index, columns, None if row is None else len(row)))


def _softmax(logits):
    top = max(logits)
    exps = [math.exp(value - top) for value in logits]
    total = sum(exps)
    return [value / total for value in exps]


def score(features, weights):
    """Scores one applicant; see the module's docstring."""
    _check_weights(weights)
    vector = _feature_vector(features)
    logits = [sum(w * x for w, x in zip(row, vector)) + row[-1] for row in weights]
    probabilities = _softmax(logits)
    best = max(range(len(LABELS)), key=probabilities.__getitem__)
    row = weights[best]
    return {
        "score": round(probabilities[best], 6),
        "label": LABELS[best],
        "contributions": [round(w * x, 6) for w, x in zip(row, vector)],
        "metadata": {
            "request_id": str(features.get("request_id", "")),
            "model": "linear-softmax",
            "version": MODEL_VERSION,
            "features_used": len(vector),
            "probabilities": {label: round(p, 6) for label, p in zip(LABELS, probabilities)},
        },
    }
