# SPDX-License-Identifier: Apache-2.0
"""Functions the Java API's JUnit tests call."""
import threading


def score(features):
    total = features["age"] * 2 + features["income"] / 1000.0
    return {"total": total, "label": "high" if total > 100 else "low"}


def add(a, b):
    return a + b


def reject(features):
    raise ValueError("age must be positive, got %r" % features.get("age"))


def thread_ident():
    return threading.get_ident()


not_callable = 42


_gate = threading.Event()


def hold():
    """Blocks until release() is called (the interpreter lock is free meanwhile)."""
    _gate.wait(30)
    _gate.clear()
    return True


def release():
    _gate.set()
