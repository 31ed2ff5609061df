# SPDX-License-Identifier: Apache-2.0
"""A model that holds its job open: the first call writes 'started' beside this file, then
every call waits (a minute at most) until a file 'release' appears there."""
import os
import time

_HERE = os.path.dirname(os.path.abspath(__file__))


def score(features):
    open(os.path.join(_HERE, "started"), "w").close()
    deadline = time.time() + 60
    while not os.path.exists(os.path.join(_HERE, "release")) and time.time() < deadline:
        time.sleep(0.01)
    return {"label": "approve", "score": 1.0}
