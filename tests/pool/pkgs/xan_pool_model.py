# SPDX-License-Identifier: Apache-2.0
"""The model of the interpreter pool's cases: a pure-Python score and a
module-level call counter, which each interpreter has for itself."""
import threading
import time

FEATURES = ("age", "income", "debt_ratio", "late_payments", "years_at_address", "has_guarantor")
# label -> (one weight per feature, bias)
WEIGHTS = {
    "approve": ((0.02, 0.00001, -1.5, -0.4, 0.05, 0.8), 0.1),
    "review": ((-0.01, 0.000005, 0.7, 0.3, -0.02, -0.1), -0.2),
    "decline": ((-0.03, -0.00002, 2.1, 0.6, -0.04, -0.9), 0.3),
}
calls = 0


def score(features):
    """Six numbers in, three floats out."""
    values = [float(features[name]) for name in FEATURES]
    return {label: sum(w * v for w, v in zip(row, values)) + bias
            for label, (row, bias) in WEIGHTS.items()}


def count():
    """The calls of count() in this interpreter so far, this one included."""
    global calls
    calls += 1
    return calls


def spin(seconds):
    """Keeps the interpreter busy (and its lock held) for `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass
    return count()


def start_thread(path, seconds, daemon=False):
    """Starts a thread that writes 'done' to `path` after `seconds`."""
    def work():
        time.sleep(seconds)
        with open(path, "w") as out:
            out.write("done")
    threading.Thread(target=work, daemon=daemon).start()


class Dropped:
    """Writes 'dropped' to `path` once nothing holds it any more."""

    def __init__(self, path):
        self.path = path

    def __del__(self):
        with open(self.path, "w") as out:
            out.write("dropped")


def keep_until_dropped(path):
    """Makes `kept` a Dropped of `path`."""
    global kept
    kept = Dropped(path)


def forget_kept():
    """Deletes `kept`: whatever else holds it keeps it alive."""
    global kept
    del kept
