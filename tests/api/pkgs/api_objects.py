# SPDX-License-Identifier: Apache-2.0
"""Objects, callbacks and output for the Java API's object cases."""
import logging
import sys
import threading

deleted = 0  # Sentinel objects gone
_deleted_lock = threading.Lock()  # their __del__ runs on whichever thread drops them


class Sentinel:
    def __del__(self):
        global deleted
        with _deleted_lock:
            deleted += 1


def sentinel():
    return Sentinel()


class Model:
    def __init__(self, scale=1.0):
        self.scale = scale

    def predict(self, rows):
        return [row * self.scale for row in rows]

    def score(self, x):
        return x * self.scale

    def count(self):
        return 3

    def label(self):
        return "model"

    def itself(self):
        return self

    def __str__(self):
        return "Model(scale=%s)" % self.scale


def keywords(a, b, c=3, *, d=4):
    return [a, b, c, d]


def fit(x, epochs=1, verbose=True):
    return {"x": x, "epochs": epochs, "verbose": verbose}


def apply(f, *args):
    return f(*args)


def caught(f):
    """What f() raised, as [type name, message]; None when it returned."""
    try:
        f()
    except Exception as e:
        return [type(e).__module__ + "." + type(e).__name__, str(e)]
    return None


def same(a, b):
    return a is b


def in_thread(f, x):
    """f(x) called from a thread of Python's own."""
    result = []
    thread = threading.Thread(target=lambda: result.append(f(x)))
    thread.start()
    thread.join()
    return result[0]


def in_threads(f, count):
    """f(i) for i in range(count), each from a thread of Python's own that then ends."""
    results = [None] * count

    def run(i):
        results[i] = f(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def interpreter():
    """Which interpreter this module lives in (each has its own sys module)."""
    return id(sys)


def pause(seconds):
    import time
    time.sleep(seconds)


def speak(text):
    print(text)
    print("to stderr: " + text, file=sys.stderr)
    sys.stdout.buffer.write(b"bytes\n")


def log():
    logging.getLogger("api_objects.train").info("epoch %d", 3)
    logging.getLogger("api_objects").debug("not shown")
    try:
        raise ValueError("bad row")
    except ValueError:
        logging.getLogger("api_objects").exception("failed")
