# SPDX-License-Identifier: Apache-2.0
"""Child processes from inside the JVM: a plain fork, and multiprocessing pools."""
import os
import signal
import time


def fork_and_terminate():
    """Forks a child that sleeps, sends it SIGTERM; how the child ended."""
    pid = os.fork()
    if pid == 0:
        time.sleep(30)
        os._exit(0)
    time.sleep(0.2)
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            if os.WIFSIGNALED(status):
                return 'signal %d' % os.WTERMSIG(status)
            return 'exit %d' % os.WEXITSTATUS(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return 'survived SIGTERM'


def pools(rounds, method=None):
    """Maps over a Pool(2) `rounds` times (after choosing `method`, if given): the start
    method, the last sum and the children still alive."""
    import multiprocessing
    import xan_spawn
    if method is not None:
        multiprocessing.set_start_method(method)
    total = None
    for _ in range(rounds):
        with multiprocessing.Pool(2) as pool:
            total = sum(pool.map(xan_spawn.square, range(100)))
    return '%s %s %d' % (multiprocessing.get_start_method(), total,
                         len(multiprocessing.active_children()))
