// SPDX-License-Identifier: Apache-2.0
package xan.test;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import tovi.xan.model.common.Environment;

/** Launcher cases for the interpreter host; the case name is the first argument. */
public final class HostMain {
    private HostMain() {}

    static void say(String line) {
        System.out.println(line);
        System.out.flush();
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "lifecycle":
                say("isInit=" + Environment.jniIsInit());
                say("init=" + Environment.jniInit());
                say("isInit=" + Environment.jniIsInit());
                say("init=" + Environment.jniInit());
                say("release=" + Environment.jniRelease());
                say("isInit=" + Environment.jniIsInit());
                say("release=" + Environment.jniRelease());
                say("init=" + Environment.jniInit());
                say("isInit=" + Environment.jniIsInit());
                say("release=" + Environment.jniRelease());
                break;
            case "import": {
                // Imports each later argument; prints 1 or 0 for each.
                say("init=" + Environment.jniInit());
                for (int i = 1; i < args.length; ++i) {
                    say(args[i] + "=" + Native.importModule(args[i]));
                }
                say("answer=" + Native.eval("__import__('xan_ext').answer()"));
                say("release=" + Environment.jniRelease());
                break;
            }
            case "signals": {
                // A child started by the Java application must not inherit ignored signals.
                say("init=" + Environment.jniInit());
                Process p = new ProcessBuilder("grep", "SigIgn", "/proc/self/status").start();
                try (BufferedReader r = new BufferedReader(
                        new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
                    say("child " + r.readLine());
                }
                p.waitFor();
                say("release=" + Environment.jniRelease());
                break;
            }
            case "stop-from-thread": {
                // Starts here, stops from another Java thread, without or with the lock.
                final boolean holdLock = args.length > 1 && args[1].equals("holding-lock");
                say("init=" + Environment.jniInit());
                say("fixture=" + Native.importModule("xan_fixture"));
                final int[] result = new int[1];
                Thread t = new Thread(() -> {
                    result[0] = holdLock ? Native.stopHoldingLock() : Environment.jniRelease();
                });
                t.start();
                t.join();
                say("release=" + result[0]);
                say("isInit=" + Environment.jniIsInit());
                say("init=" + Environment.jniInit());
                say("fixture=" + Native.importModule("xan_fixture"));
                say("release=" + Environment.jniRelease());
                break;
            }
            case "threading-on-short-thread": {
                // The first use of threading comes from a short-lived thread.
                say("init=" + Environment.jniInit());
                Thread t = new Thread(() -> say("exec=" + Native.exec("import threading")));
                t.start();
                t.join();
                say("release=" + Environment.jniRelease());
                break;
            }
            case "eval": {
                // Evaluates each later argument in __main__; prints expression=value.
                say("init=" + Environment.jniInit());
                for (int i = 1; i < args.length; ++i) {
                    say(args[i] + "=" + Native.eval(args[i]));
                }
                say("release=" + Environment.jniRelease());
                break;
            }
            default:
                throw new IllegalArgumentException("unknown case " + args[0]);
        }
    }
}
