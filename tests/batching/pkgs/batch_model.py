# SPDX-License-Identifier: Apache-2.0
"""Batch functions for the batching handle's cases: each takes a list of rows
and returns one item per row, and records the size of every batch it got."""
import sys
import threading
import time

_sizes = []
_times = {}      # what happened when: time.monotonic() by name
_plain_calls = [0]
_released = [threading.Event()]


def _seen(rows):
    _sizes.append(len(rows))
    _times.setdefault("first_batch", time.monotonic())


def sizes():
    """The sizes of the batches so far, in order."""
    return list(_sizes)


def times():
    return dict(_times)


def reset():
    del _sizes[:]
    _times.clear()
    _plain_calls[0] = 0


def twice(rows):
    """Rows {"id": n} -> {"id": n, "twice": 2n}."""
    _seen(rows)
    return [{"id": row["id"], "twice": row["id"] * 2} for row in rows]


def sums(matrix):
    """Rows of floats -> the sum of each row, as a list of floats."""
    _seen(matrix)
    return [float(sum(row)) for row in matrix]


def where(rows):
    """Rows {"id": n} -> {"id": n, "interpreter": an id of this interpreter},
    after a pause that lets batches overlap."""
    _seen(rows)
    time.sleep(0.005)
    return [{"id": row["id"], "interpreter": id(sys.modules)} for row in rows]


def some_fail(rows):
    """Row n: a ValueError for n % 3 == 0, a KeyError that was raised (with its
    traceback) for n % 3 == 1, else {"id": n}."""
    _seen(rows)
    out = []
    for row in rows:
        n = row["id"]
        if n % 3 == 0:
            out.append(ValueError("bad row %d" % n))
        elif n % 3 == 1:
            try:
                raise KeyError("k%d" % n)
            except KeyError as error:
                out.append(error)
        else:
            out.append({"id": n})
    return out


def raising(rows):
    _seen(rows)
    raise RuntimeError("the model is down")


def one_short(rows):
    _seen(rows)
    return [{"id": row["id"]} for row in rows[1:]]


def not_a_list(rows):
    _seen(rows)
    return 42


def returns_exception(value):
    """A plain function whose result holds an exception instance."""
    return [ValueError("not a value")]


def hold(seconds):
    """Keeps the runtime busy until release() or for `seconds` (the interpreter
    lock is free meanwhile)."""
    _times["hold_start"] = time.monotonic()
    _released[0].wait(seconds)
    _times["hold_end"] = time.monotonic()


def release():
    """Ends the hold in progress."""
    _released[0].set()


def counted(value):
    """A plain call that counts its runs."""
    _plain_calls[0] += 1
    return value


def plain_calls():
    return _plain_calls[0]


def echo(args):
    """A plain call(): the dict it is given."""
    return dict(args)


def forget_hold():
    """Forgets the last hold, before the next one starts."""
    _times.pop("hold_start", None)
    _times.pop("hold_end", None)
    _released[0] = threading.Event()


def sleep(seconds):
    time.sleep(seconds)
