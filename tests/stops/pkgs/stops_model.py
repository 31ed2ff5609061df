# SPDX-License-Identifier: Apache-2.0
"""Functions that never return by themselves, for the interrupt and stop cases."""
import threading
import time

_held = threading.Lock()
_held.acquire()
_entered = {}  # function name -> calls that reached its body


def entered(args):
    """How many calls reached the body of args['name']."""
    return {"count": _entered.get(args["name"], 0)}


def _enter(name):
    _entered[name] = _entered.get(name, 0) + 1


def echo(args):
    return dict(args)


def call_on_thread(fn):
    """fn() on a Python thread that this call starts and waits for."""
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join()
    return out[0] if out else "no result"


def spin(args):
    """A pure-Python loop; it first creates the file args['marker'], if given."""
    _enter("spin")
    if "marker" in args:
        open(args["marker"], "w").close()
    n = 0
    while True:
        n += 1


def nap(args):
    """time.sleep for args['seconds']."""
    time.sleep(args["seconds"])
    return {"slept": True}


def wait_event(args):
    """A wait on an event that nobody sets (a lock wait inside threading)."""
    threading.Event().wait()
    return {"woken": True}


def wait_queue(args):
    """queue.get() on an empty queue."""
    import queue
    queue.Queue().get()
    return {"woken": True}


def caught(args):
    """A loop that catches the interrupt and returns; it first creates the file
    args['marker'] (a file, as each interpreter of a pool has its own globals)."""
    try:
        open(args["marker"], "w").close()
        while True:
            pass
    except KeyboardInterrupt as e:
        return {"caught": type(e).__module__ + "." + type(e).__name__}


def stuck(args):
    """Blocks in C on a raw lock that only release() lets go: no bytecode runs meanwhile."""
    _enter("stuck")
    _held.acquire()
    _held.release()
    return {"stuck": False}


def blocked_in_c(args):
    """Creates the file args['marker'], then blocks in C (select) for args['seconds']: no
    bytecode runs meanwhile, so an interrupt waits for its end."""
    import select
    open(args["marker"], "w").close()
    select.select([], [], [], args["seconds"])
    return {"blocked": True}


def release(args):
    _held.release()
    return {}


def sleep_errors(args):
    """What time.sleep raises for each bad argument, and what it returns for good ones."""
    seen = {}
    for name, value in (("negative", -1), ("nan", float("nan")), ("text", "1"),
                        ("huge", 1e300)):
        try:
            time.sleep(value)
            seen[name] = "nothing"
        except Exception as e:
            seen[name] = type(e).__name__
    seen["zero"] = repr(time.sleep(0))
    seen["short"] = repr(time.sleep(0.01))
    seen["int"] = repr(time.sleep(False))
    return seen


class Napper:
    """An object whose methods never return by themselves, for calls on objects."""

    def nap(self, seconds):
        time.sleep(seconds)
        return "slept"

    def spin(self):
        while True:
            pass

    def __call__(self, seconds):
        return self.nap(seconds)


def call_back(function):
    """Calls the Java callable `function` (which may call Python again) and returns its result."""
    return function()
