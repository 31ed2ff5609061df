# SPDX-License-Identifier: Apache-2.0
"""A scikit-learn model served from Java: scaling and a logistic regression,
trained at import on the breast-cancer data set that scikit-learn ships
(nothing is downloaded), with a fixed split and seed, so that every process
that imports this module trains the same model.

Called from Java (examples/sklearn/ModelDemo.java):

  score_row(features)   one row: a dict of the 30 features by name (see
                        feature_names()) -> {"malignant": probability,
                        "label": "malignant" or "benign"}
  score_batch(rows)     rows: an n x 30 array of floats in the order of
                        feature_names() -> n probabilities of "malignant"
                        (float64 numpy array: a double[] in Java)
  feature_names()       the 30 names, as score_row takes them
  rows(), labels()      the held-out rows (n x 30 float64) and their true
                        labels (1: malignant), which the model never saw

Run as a program with the venv's python, it prints the same model's scores
for rows and batches named on the command line, one per line, as repr() of
the float (exact: repr round-trips a float):

  python cancer_model.py --rows 0,5,17 --batches 0:100,100:100
    row 0 0.99873...
    batch 0:100 0 0.99873...     (batch start:count, index in batch, score)

A batch start:count is the rows start, start+1, ... taken modulo the number
of held-out rows, as the Java demo makes its batches.
"""
import sys

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

SEED = 20240611

_data = load_breast_cancer()
FEATURES = tuple(str(name) for name in _data.feature_names)
# The data set's target is 1 for benign; the score is the probability of malignant.
_malignant = (_data.target == 0).astype(np.int64)
_train_x, _test_x, _train_y, _test_y = train_test_split(
    _data.data, _malignant, test_size=0.25, random_state=SEED, stratify=_malignant)
_test_x = np.ascontiguousarray(_test_x, dtype=np.float64)
_test_y = np.ascontiguousarray(_test_y, dtype=np.int64)

MODEL = make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000, random_state=SEED))
MODEL.fit(_train_x, _train_y)
_MALIGNANT_COLUMN = int(np.flatnonzero(MODEL.classes_ == 1)[0])


def feature_names():
    """The 30 feature names, in the column order of score_batch's rows."""
    return list(FEATURES)


def rows():
    """The held-out rows: a new n x 30 float64 array (C order)."""
    return _test_x.copy()


def labels():
    """The held-out rows' true labels: a new int64 array, 1 for malignant."""
    return _test_y.copy()


def score_row(features):
    """Scores one row given as a dict of feature name -> number.

    Raises KeyError naming a missing feature."""
    x = np.array([[float(features[name]) for name in FEATURES]])
    p = float(MODEL.predict_proba(x)[0, _MALIGNANT_COLUMN])
    return {"malignant": p, "label": "malignant" if p >= 0.5 else "benign"}


def score_batch(batch):
    """Scores the rows of an n x 30 array (or anything numpy takes as one):
    a new float64 array of n probabilities of malignant."""
    x = np.asarray(batch, dtype=np.float64)
    if x.ndim != 2 or x.shape[1] != len(FEATURES):
        raise ValueError("score_batch takes rows of %d features, got shape %s"
                         % (len(FEATURES), x.shape))
    return np.ascontiguousarray(MODEL.predict_proba(x)[:, _MALIGNANT_COLUMN])


def row_dict(index):
    """Held-out row `index` (modulo their number) as score_row's dict."""
    row = _test_x[index % len(_test_x)]
    return {name: float(value) for name, value in zip(FEATURES, row)}


def batch_rows(start, count):
    """The batch start:count as the Java demo makes it: held-out rows start,
    start+1, ... modulo their number."""
    return _test_x[np.arange(start, start + count) % len(_test_x)]


def _main(argv):
    import argparse
    parser = argparse.ArgumentParser(description="This model's scores in plain Python.")
    parser.add_argument("--rows", default="", help="held-out row indices, comma-separated")
    parser.add_argument("--batches", default="", help="batches as start:count, comma-separated")
    args = parser.parse_args(argv)
    for text in filter(None, args.rows.split(",")):
        print("row %d %r" % (int(text), score_row(row_dict(int(text)))["malignant"]))
    for text in filter(None, args.batches.split(",")):
        start, count = (int(part) for part in text.split(":"))
        for index, score in enumerate(score_batch(batch_rows(start, count))):
            print("batch %d:%d %d %r" % (start, count, index, float(score)))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
