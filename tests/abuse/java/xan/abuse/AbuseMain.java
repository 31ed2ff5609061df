// SPDX-License-Identifier: Apache-2.0
package xan.abuse;

import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * One abuse scenario per JVM: {@code AbuseMain <scenario>} runs it and prints
 * {@code ok <scenario>} when every check held, or the failures and exits with status 1.
 * A scenario that finds a thread stuck prints {@code HANG} and halts with status 3.
 */
public final class AbuseMain {
    private AbuseMain() {}

    private static final Map<String, Runnable> SCENARIOS = new TreeMap<>();

    static {
        SCENARIOS.put("faulthandler-gc", SignalAbuse::faulthandlerStorm);
        SCENARIOS.put("faulthandler-env", SignalAbuse::faulthandlerStorm);
        SCENARIOS.put("stop-inside", () -> StopAbuse.insideCalls(1));
        SCENARIOS.put("stop-inside-python-thread", () -> StopAbuse.insidePythonThread(1));
        SCENARIOS.put("stop-race", () -> StopAbuse.closeRace(1));
        SCENARIOS.put("fork", ForkAbuse::forks);
        SCENARIOS.put("stacks", StackAbuse::smallStacks);
        SCENARIOS.put("call-threads", StackAbuse::callThreadSizes);
        SCENARIOS.put("interrupt-storm", () -> InterruptAbuse.storm(1, 0));
        SCENARIOS.put("interrupt-storm-callthreads", () -> InterruptAbuse.storm(1, 2));
        SCENARIOS.put("interrupt-sleeper", InterruptAbuse::sleeperInterrupts);
        SCENARIOS.put("interrupt-thread-start", InterruptAbuse::threadStartInterrupts);
        SCENARIOS.put("interrupt-queued-calls", InterruptAbuse::queuedCallInterrupts);
        SCENARIOS.put("timeouts", InterruptAbuse::timeouts);
        SCENARIOS.put("pool-stop-inside", () -> StopAbuse.insideCalls(4));
        SCENARIOS.put("pool-stop-inside-python-thread", () -> StopAbuse.insidePythonThread(4));
        SCENARIOS.put("restart-after-bounded-close", () -> StopAbuse.restartAfterBoundedClose(1));
        SCENARIOS.put("pool-restart-after-bounded-close",
                () -> StopAbuse.restartAfterBoundedClose(4));
        SCENARIOS.put("pool-stop-race", () -> StopAbuse.closeRace(4));
        SCENARIOS.put("pool-interrupts", () -> InterruptAbuse.storm(4, 0));
    }

    /**
     * Runs the scenario named by the first argument.
     *
     * @param args the scenario's name; none lists them
     */
    public static void main(String[] args) {
        if (args.length != 1 || !SCENARIOS.containsKey(args[0])) {
            System.out.println(String.join(" ", SCENARIOS.keySet()));
            System.exit(args.length == 0 ? 0 : 2);
        }
        try {
            SCENARIOS.get(args[0]).run();
        } catch (Throwable e) {
            Abuse.fail(args[0] + " threw " + e);
            e.printStackTrace(System.out);
        }
        List<String> failures = Abuse.failures();
        System.out.flush();
        if (failures.isEmpty()) {
            System.out.println("ok " + args[0]);
            System.exit(0);
        }
        System.out.println("failed " + args[0] + ": " + failures.size() + " checks");
        System.exit(1);
    }
}
