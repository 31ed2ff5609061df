// SPDX-License-Identifier: Apache-2.0
package consumer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;

import org.junit.jupiter.api.Test;

import tovi.xan.python.PythonRuntime;

/** Runs the application with the Java API taken from the local Maven repository. */
class GreetTest {
    private static final String VERSION = System.getProperty("xanpy.version");

    @Test
    void theApiComesFromTheLocalRepository() throws Exception {
        Path jar = Path.of(PythonRuntime.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        String expected = "tovi/xan/xanpy/" + VERSION + "/xanpy-" + VERSION + ".jar";
        assertTrue(jar.toString().endsWith(expected), jar + " is not the installed " + expected);
        assertEquals(VERSION, PythonRuntime.class.getPackage().getImplementationVersion());
    }

    @Test
    void greetPrintsWhatPythonReturned() {
        PrintStream stdout = System.out;
        ByteArrayOutputStream captured = new ByteArrayOutputStream();
        System.setOut(new PrintStream(captured, true, StandardCharsets.UTF_8));
        try {
            Greet.main(new String[] {System.getProperty("consumer.modules"), "Ada Lovelace"});
        } finally {
            System.setOut(stdout);
        }
        String printed = captured.toString(StandardCharsets.UTF_8);
        System.out.print(printed);
        assertTrue(printed.matches("hello, Ada Lovelace \\(12 letters, 2\\.5\\) from Python 3\\.\\d+\\.\\d+\\S*\\R"),
                printed);
    }
}
