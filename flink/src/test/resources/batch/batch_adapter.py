# SPDX-License-Identifier: Apache-2.0
"""The Flink example's model over a batch of applicants, recording its batches' sizes."""
import risk_adapter

score = risk_adapter.score
_sizes = []


def score_batch(rows):
    """Scores each applicant of `rows` (dicts of risk_adapter.score's features)."""
    _sizes.append(len(rows))
    return [risk_adapter.score(row) for row in rows]


def largest_batch():
    return max(_sizes) if _sizes else 0
