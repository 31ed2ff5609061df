# SPDX-License-Identifier: Apache-2.0
"""A model whose call never ends by itself: it writes 'started' beside this file, then sleeps
for ten minutes."""
import os
import time

_HERE = os.path.dirname(os.path.abspath(__file__))


def score(features):
    open(os.path.join(_HERE, "started"), "w").close()
    time.sleep(600)
    return {"label": "approve", "score": 1.0}
