# SPDX-License-Identifier: Apache-2.0
"""The demo credit-risk model (examples/model/risk_scorer.py) behind the signature the Flink
example scores with: score(features) -> {"label": decision, "score": its probability}.

A model of another kind (the scikit-learn one, say) takes this module's place through the
job's --model-dir, --module and --function options.
"""
import risk_scorer

# One row per decision (approve, review, decline), one column per feature of
# risk_scorer.FEATURES and a last one for the bias.
WEIGHTS = [
    [0.4, 1.1, -1.3, -0.9, 0.3, 0.6, 0.2],
    [0.0, 0.1, 0.4, 0.3, 0.0, -0.1, 0.0],
    [-0.3, -1.0, 1.2, 1.1, -0.2, -0.5, -0.4],
]


def score(features):
    """Scores one applicant: six features by name (see risk_scorer.FEATURES)."""
    result = risk_scorer.score(features, WEIGHTS)
    return {"label": result["label"], "score": result["score"]}
