# SPDX-License-Identifier: Apache-2.0
"""The Java API benchmark's workload: six numeric features in, three floats out."""


def score(features):
    s = (0.02 * features["age"] + 0.00001 * features["income"] - 1.5 * features["debt_ratio"]
         - 0.3 * features["late_payments"] + 0.05 * features["years"]
         - 0.8 * features["utilisation"])
    return {"score": s, "risk": 1.0 - s, "margin": 0.5 * s}
