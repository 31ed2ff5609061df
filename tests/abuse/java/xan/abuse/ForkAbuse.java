// SPDX-License-Identifier: Apache-2.0
package xan.abuse;

import java.util.ArrayList;
import java.util.List;
import tovi.xan.python.PythonFunction;
import tovi.xan.python.PythonRuntime;

/**
 * Python code that forks from inside calls of several Java threads at once while other Java
 * threads fault and collect: os.fork() then SIGTERM, subprocess with preexec_fn then
 * terminate()/kill(), multiprocessing.Pool with the default start method (mapped, then
 * terminated busy) and a ProcessPoolExecutor. Children must die by the signal sent, and none
 * may be left behind (the driver looks for processes left in the round's session).
 */
final class ForkAbuse {
    private ForkAbuse() {}

    static void forks() {
        PythonRuntime python = Abuse.start(1);
        PythonFunction forkKill = python.function("abuse_model", "fork_and_kill");
        PythonFunction forkExit = python.function("abuse_model", "fork_and_exit");
        PythonFunction preexecTerm = python.function("abuse_model", "popen_preexec_terminate");
        PythonFunction preexecKill = python.function("abuse_model", "popen_preexec_kill");
        PythonFunction poolMap = python.function("abuse_model", "pool_map");
        PythonFunction poolBusy = python.function("abuse_model", "pool_terminate_busy");
        PythonFunction executor = python.function("abuse_model", "executor_map");
        List<Thread> threads = new ArrayList<>(SignalAbuse.faulters(2, 8.0));
        long[] stacks = {Abuse.MIB, 16 * Abuse.MIB, 16 * Abuse.MIB};
        for (int k = 0; k < 3; k++) {
            final int id = k;
            threads.add(Abuse.thread("forker-" + k, stacks[k], () -> {
                for (int i = 0; i < 2; i++) {
                    Abuse.checkValue(forkKill.invoke(), 15, "fork, SIGTERM: child's signal");
                    Abuse.checkValue(forkExit.invoke(), 7, "fork, _exit(7): child's status");
                    Abuse.checkValue(preexecTerm.invoke(), -15, "preexec_fn Popen terminate()");
                    Abuse.checkValue(preexecKill.invoke(), -9, "preexec_fn Popen kill()");
                    Abuse.checkValue(poolMap.invoke(100L, (i + id) % 2 == 0), 328350,
                            "Pool(2).map");
                    Object method = poolBusy.invoke();
                    Abuse.check(!"fork".equals(method), "Pool's default start method " + method);
                    Abuse.checkValue(executor.invoke(50L), 40425, "ProcessPoolExecutor.map");
                }
            }));
        }
        Abuse.joinAll(threads, 150);
        Abuse.within(30, "close after forks", python::close);
    }
}
