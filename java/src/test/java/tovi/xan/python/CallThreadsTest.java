// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicIntegerArray;
import java.util.concurrent.atomic.AtomicReference;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The call threads' hand-over on its own (no interpreter: the tasks are plain Java): many
 * callers on few call threads, with callers interrupted and the threads shut down meanwhile.
 * Every call must end exactly once for its own caller: with its own result after its task ran
 * once, or refused or dropped before its task ran.
 */
class CallThreadsTest {
    private static final int CALLERS = 16;
    private static final int CALLS = 1500;

    // Callers each make CALLS calls whose task returns the call's number and counts its runs;
    // some tasks wait a little, so that calls queue. With `disturbed`, another thread interrupts
    // random callers all along and the call threads shut down while calls are in flight.
    @ParameterizedTest(name = "disturbed: {0}")
    @ValueSource(booleans = {false, true})
    void everyCallEndsOnceForItsOwnCaller(boolean disturbed) throws Exception {
        CallThreads threads = new CallThreads(2, RuntimeConfig.MIN_STACK_BYTES, 0, false);
        AtomicIntegerArray runs = new AtomicIntegerArray(CALLERS * CALLS);
        AtomicIntegerArray ended = new AtomicIntegerArray(CALLERS * CALLS);  // 1 value, 2 refused
        AtomicReference<String> wrong = new AtomicReference<>();
        CountDownLatch go = new CountDownLatch(1);
        List<Thread> callers = new ArrayList<>();
        for (int c = 0; c < CALLERS; ++c) {
            int caller = c;
            callers.add(new Thread(() -> {
                awaitUninterruptibly(go);
                for (int i = 0; i < CALLS; ++i) {
                    int id = caller * CALLS + i;
                    boolean watched = (id & 1) == 0;
                    try {
                        Integer got = watched
                                ? threads.run(() -> task(runs, id), new CallWatch.Request(false, 0))
                                : threads.run(() -> task(runs, id));
                        ended.set(id, 1);
                        if (got != id) {
                            wrong.compareAndSet(null, "call " + id + " got " + got);
                        }
                    } catch (IllegalStateException | PythonInterruptedException e) {
                        ended.set(id, 2);
                    }
                    Thread.interrupted();  // each call starts afresh
                }
            }, "caller-" + c));
        }
        callers.forEach(Thread::start);
        go.countDown();
        if (disturbed) {
            long stopAt = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(300);
            while (System.nanoTime() < stopAt) {
                callers.get(ThreadLocalRandom.current().nextInt(CALLERS)).interrupt();
                Thread.sleep(0, 200_000);
            }
            threads.shutdown();
        }
        for (Thread caller : callers) {
            caller.join(TimeUnit.SECONDS.toMillis(30));
            assertFalse(caller.isAlive(), caller.getName() + " still waits for a call");
        }
        if (!disturbed) {
            threads.shutdown();
        }
        assertEquals(null, wrong.get());
        int refused = 0;
        for (int id = 0; id < runs.length(); ++id) {
            switch (ended.get(id)) {
                case 1:
                    assertEquals(1, runs.get(id), "runs of call " + id + ", which returned");
                    break;
                case 2:
                    assertEquals(0, runs.get(id), "runs of call " + id + ", which was refused");
                    ++refused;
                    break;
                default:
                    fail("call " + id + " never ended");
            }
        }
        if (!disturbed) {
            assertEquals(0, refused);
        }
        assertThrows(IllegalStateException.class, () -> threads.run(() -> 1));
    }

    private static void awaitUninterruptibly(CountDownLatch latch) {
        for (;;) {
            try {
                latch.await();
                return;
            } catch (InterruptedException e) {
                // an interrupt meant for a call: wait on
            }
        }
    }

    // The call's number, counted as one more run; every 64th waits 100 µs for the others to
    // queue behind it.
    private static Integer task(AtomicIntegerArray runs, int id) {
        runs.incrementAndGet(id);
        if (id % 64 == 0) {
            long until = System.nanoTime() + 100_000;
            while (System.nanoTime() < until) {
                Thread.onSpinWait();
            }
        }
        return id;
    }

    // One call thread held busy; a second call then waits in the queue, where its caller's
    // interrupt or its deadline reaches it.
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"interrupted watched", "interrupted plain", "deadline"})
    void aQueuedCallAndItsCallersInterruptOrDeadline(String kind) throws Exception {
        CallThreads threads = new CallThreads(1, RuntimeConfig.MIN_STACK_BYTES, 0, false);
        CountDownLatch holding = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        Thread holder = new Thread(() -> threads.run(() -> {
            holding.countDown();
            release.await();
            return 0;
        }));
        holder.start();
        assertTrue(holding.await(10, TimeUnit.SECONDS));
        AtomicBoolean ran = new AtomicBoolean();
        AtomicReference<Object> outcome = new AtomicReference<>();
        AtomicBoolean flagAfter = new AtomicBoolean();
        Thread caller = new Thread(() -> {
            try {
                CallWatch.Request request = kind.equals("interrupted plain") ? null
                        : new CallWatch.Request(kind.equals("deadline"),
                                System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(50));
                outcome.set(threads.run(() -> {
                    ran.set(true);
                    return 7;
                }, request));
            } catch (RuntimeException e) {
                outcome.set(e);
            }
            flagAfter.set(Thread.currentThread().isInterrupted());
        });
        caller.start();
        if (kind.startsWith("interrupted")) {
            Thread.sleep(50);  // parked in the queue by now
            caller.interrupt();
        }
        if (kind.equals("interrupted plain")) {
            Thread.sleep(50);
            release.countDown();  // a plain call is waited for, interrupt or not
        }
        caller.join(TimeUnit.SECONDS.toMillis(10));
        release.countDown();
        holder.join(TimeUnit.SECONDS.toMillis(10));
        assertFalse(caller.isAlive());
        switch (kind) {
            case "interrupted watched":
                assertTrue(outcome.get() instanceof PythonInterruptedException, "" + outcome);
                assertFalse(ran.get());
                assertTrue(flagAfter.get());
                break;
            case "interrupted plain":
                assertEquals(7, outcome.get());
                assertTrue(ran.get());
                assertTrue(flagAfter.get());
                break;
            default:
                assertTrue(outcome.get() instanceof PythonTimeoutException, "" + outcome);
                assertFalse(ran.get());
                assertFalse(flagAfter.get());
        }
        // The call thread serves on.
        assertEquals(3, threads.run(() -> 3));
        threads.shutdown();
    }

    // A lone caller's calls stay on the call thread that served it first, whatever their
    // number; a call that throws does not change that, and throws for its caller alone.
    @Test
    void aLoneCallerKeepsOneCallThread() {
        CallThreads threads = new CallThreads(4, RuntimeConfig.MIN_STACK_BYTES, 0, false);
        Thread first = threads.run(Thread::currentThread);
        for (int i = 0; i < 2000; ++i) {
            assertEquals(first, threads.run(Thread::currentThread));
            if (i % 100 == 0) {
                int zero = i - i;
                assertThrows(ArithmeticException.class, () -> threads.run(() -> 1 / zero));
                IllegalStateException checked = assertThrows(IllegalStateException.class,
                        () -> threads.run(() -> {
                            throw new Exception("checked");
                        }));
                assertEquals("checked", checked.getCause().getMessage());
            }
        }
        threads.shutdown();
    }
}
