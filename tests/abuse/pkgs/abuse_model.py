# SPDX-License-Identifier: Apache-2.0
"""Python side of the abuse runs: each function does what a careless model or
library does, and returns a value the Java side can check."""
import os
import select
import signal
import subprocess
import sys
import threading
import time

_lock = threading.Lock()
_event = threading.Event()


def twice_plus_one(x):
    return 2 * x + 1


def enable_faulthandler(from_thread):
    """faulthandler.enable() as pytest does, here or from a Python thread of its own."""
    import faulthandler  # not in the pool's interpreters, which refuse it
    if from_thread:
        t = threading.Thread(target=faulthandler.enable)
        t.start()
        t.join()
    else:
        faulthandler.enable()
    return faulthandler.is_enabled()


def toggle_faulthandler(n):
    """disable/enable and signal.signal on the JVM's signals, n times, while Java faults."""
    import faulthandler
    for i in range(n):
        faulthandler.disable()
        faulthandler.enable(all_threads=True)
        try:
            faulthandler.register(signal.SIGQUIT, chain=True)
        except (RuntimeError, ValueError):
            pass
        try:
            signal.signal(signal.SIGSEGV, signal.SIG_DFL)
        except (OSError, RuntimeError, ValueError):
            pass
    return faulthandler.is_enabled()


def spin(seconds):
    """Pure bytecode for `seconds`; returns the loop count (> 0)."""
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        n += 1
    return n


def call_back(fn, x):
    """Calls a Java callable and checks its answer."""
    return fn(x)


def call_back_twice(fn, x):
    fn(x)
    return fn(x + 1)


def kind(name, x, seconds):
    """One call of a given kind; returns 2*x+1 when it ends normally."""
    if name == "quick":
        pass
    elif name == "sleep":
        time.sleep(seconds)
    elif name == "busy":
        spin(seconds)
    elif name == "event":
        _event.wait(seconds)
    elif name == "condition":
        c = threading.Condition()
        with c:
            c.wait(seconds)
    elif name == "select":
        # C code that blocks without returning to Python until its timeout.
        select.select([], [], [], seconds)
    elif name == "lock":
        # A plain lock held by another Python thread: the waiter blocks in C.
        held = threading.Lock()
        held.acquire()
        t = threading.Timer(seconds, held.release)
        t.start()
        held.acquire()
        held.release()
        t.join()
    elif name == "caught":
        try:
            time.sleep(seconds)
        except KeyboardInterrupt:
            return -(2 * x + 1)
    elif name == "recurse":
        def down(n):
            return 0 if n == 0 else 1 + down(n - 1)
        down(200)
    else:
        raise ValueError(name)
    return 2 * x + 1


# --- forks ---------------------------------------------------------------

def square(x):
    return x * x


def fork_and_kill():
    """os.fork(); the parent terminates the child with SIGTERM; returns the signal."""
    pid = os.fork()
    if pid == 0:
        time.sleep(30)
        os._exit(3)
    time.sleep(0.05)
    os.kill(pid, signal.SIGTERM)
    _, status = os.waitpid(pid, 0)
    return os.WTERMSIG(status) if os.WIFSIGNALED(status) else -os.WEXITSTATUS(status)


def fork_and_exit():
    """A forked child that exits by itself with status 7."""
    pid = os.fork()
    if pid == 0:
        os._exit(7)
    _, status = os.waitpid(pid, 0)
    return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1


def popen_preexec_terminate():
    """subprocess with preexec_fn (fork without exec first); terminate(); returns returncode."""
    p = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(30)"],
                         preexec_fn=lambda: None)
    time.sleep(0.1)
    p.terminate()
    return p.wait(20)


def popen_preexec_kill():
    p = subprocess.Popen(["sleep", "30"], preexec_fn=os.setpgrp)
    p.kill()
    return p.wait(20)


def pool_map(n, terminate):
    """multiprocessing.Pool(2) with the default start method."""
    import multiprocessing
    pool = multiprocessing.Pool(2)
    try:
        total = sum(pool.map(square, range(n)))
    finally:
        if terminate:
            pool.terminate()
        else:
            pool.close()
        pool.join()
    return total


def pool_terminate_busy():
    """terminate() a pool whose workers are busy."""
    import multiprocessing
    pool = multiprocessing.Pool(2)
    pool.map_async(time.sleep, [5, 5, 5])
    time.sleep(0.3)
    pool.terminate()
    pool.join()
    return multiprocessing.get_start_method()


def executor_map(n):
    import concurrent.futures
    with concurrent.futures.ProcessPoolExecutor(2) as ex:
        return sum(ex.map(square, range(n)))


# --- stacks --------------------------------------------------------------

def depth_left():
    """How many frames can still be pushed before the recursion limit."""
    f = sys._getframe()
    d = 0
    while f is not None:
        d += 1
        f = f.f_back
    return sys.getrecursionlimit() - d


def recurse(n):
    return 0 if n <= 0 else 1 + recurse(n - 1)


def recurse_near_limit(margin):
    return recurse(depth_left() - margin)


def _sorted_deep(n):
    if n <= 0:
        return 0
    return sorted([n], key=lambda v: _sorted_deep(v - 1))[0] and n


def sorted_deep(n):
    """Recursion through sorted(key=...): a C function calling back into Python."""
    _sorted_deep(n)
    return n


def sorted_near_limit(margin):
    # Each level costs the function, the key lambda and sorted() itself, which counts
    # twice against the limit before 3.12 (the C call and its call of the key).
    per_level = 4 if sys.version_info < (3, 12) else 3
    return sorted_deep((depth_left() - margin) // per_level)


def recurse_past_limit():
    return recurse(sys.getrecursionlimit() + 100)


def linalg_inv(n, seed):
    """numpy.linalg.inv with OpenBLAS threads; returns max |A @ inv(A) - I|, or None without numpy."""
    try:
        import numpy as np
    except ImportError:
        return None
    rng = np.random.RandomState(seed)
    a = rng.standard_normal((n, n)) + n * np.eye(n)
    return float(np.abs(a @ np.linalg.inv(a) - np.eye(n)).max())


def call_back_in_thread(fn, x):
    """Calls a Java callable from a Python thread that the call starts and joins."""
    out = []
    t = threading.Thread(target=lambda: out.append(fn(x)))
    t.start()
    t.join()
    return out[0]


def call_back_len(fn, x):
    """len() of what a Java callable returns (a list the conversion reads)."""
    return len(fn(x))


def start_threads(seconds):
    """Starts and joins short Python threads for `seconds`; an interrupt of this call ends
    it early. Returns how many threads ran their target (an interrupt meant for this
    call must not end one of them before it starts)."""
    ran = []
    started = []
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            t = threading.Thread(target=ran.append, args=(1,))
            started.append(t)
            t.start()
            t.join()
    except KeyboardInterrupt:
        pass
    return len(ran)
