// SPDX-License-Identifier: Apache-2.0
package xan.bench;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.function.IntConsumer;
import java.util.function.IntToDoubleFunction;

/** Calls per second that several threads sustain together, for the Java API's benchmarks. */
final class Throughput {
    private static volatile double sink;

    private Throughput() {}

    /**
     * Calls per second from `threads` tasks on `workers` started together, each calling until
     * `millis` have passed: what the runtime sustains, without the tail of threads that finish
     * late. Task t first runs warmUp(t), not timed, then call(t), call(t + threads), ... (each
     * returns a number of the result, summed so that no call is optimised away).
     */
    static double callsPerSecond(ExecutorService workers, int threads, long millis,
            IntConsumer warmUp, IntToDoubleFunction call) throws Exception {
        CountDownLatch ready = new CountDownLatch(threads);
        CountDownLatch go = new CountDownLatch(1);
        long[] deadline = new long[1];
        List<Future<Long>> futures = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            final int first = t;
            futures.add(workers.submit(() -> {
                warmUp.accept(first);
                ready.countDown();
                go.await();
                long calls = 0;
                double total = 0;
                for (int i = first; System.nanoTime() < deadline[0]; i += threads) {
                    total += call.applyAsDouble(i);
                    ++calls;
                }
                sink = total;
                return calls;
            }));
        }
        ready.await();
        long start = System.nanoTime();
        deadline[0] = start + millis * 1_000_000;
        go.countDown();  // publishes the deadline to the threads
        long calls = 0;
        for (Future<Long> future : futures) {
            calls += future.get();
        }
        return calls / ((System.nanoTime() - start) / 1e9);
    }
}
