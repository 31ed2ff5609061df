// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import java.util.Optional;
import java.util.concurrent.CompletableFuture;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The runtime and its function handles against the real libxanpy.so, whose directory surefire
 * puts on java.library.path (the system property xanpy.library.dir names it too), calling the
 * fixture module src/test/python/maven_fixture.py. Every case closes the runtimes it starts.
 */
class PythonRuntimeTest {
    private static final Path MODULES = Path.of(System.getProperty("xanpy.test.modules"));
    private static final Map<String, Object> FEATURES = Map.of("age", 41, "income", 52000.0);

    @BeforeAll
    static void theLibraryIsThere() {
        Path library = Path.of(System.getProperty("xanpy.library.dir"), "libxanpy.so");
        assertTrue(Files.exists(library), library + " is missing: build the CMake tree first "
                + "(scripts/test-maven.sh does), pass -Dxanpy.build=<build dir>, or -DskipTests");
    }

    private static RuntimeConfig.Builder fixture() {
        return RuntimeConfig.builder().moduleDirectory(MODULES);
    }

    @Test
    void startCallAndClose() {
        PythonFunction score;
        PythonRuntime closed;
        try (PythonRuntime python = PythonRuntime.start(fixture().build())) {
            assertTrue(python.running());
            assertTrue(python.pythonVersion().matches("3\\.\\d+\\.\\d+.*"), python.pythonVersion());
            score = python.function("maven_fixture", "score");
            assertEquals("maven_fixture", score.module());
            assertEquals("score", score.name());
            assertEquals(Map.of("total", 134.0, "label", "high"), score.call(FEATURES));

            PythonFunction add = python.function("maven_fixture", "add");
            assertEquals(5L, add.invoke(2, 3));
            assertEquals("ab", add.invoke("a", "b"));
            closed = python;
        }
        assertFalse(closed.running());
        closed.close();  // idempotent
        assertThrows(IllegalStateException.class, () -> score.call(FEATURES));
        assertThrows(IllegalStateException.class, () -> closed.function("maven_fixture", "add"));
    }

    @Test
    void oneRuntimeAtATimeAndAnotherAfterIt() {
        try (PythonRuntime python = PythonRuntime.start(fixture().build())) {
            assertThrows(IllegalStateException.class, () -> PythonRuntime.start(fixture().build()));
            assertTrue(python.running(), "the refused start stopped the open runtime");
        }
        try (PythonRuntime again = PythonRuntime.start(fixture().build())) {
            assertEquals(134.0, again.function("maven_fixture", "score").call(FEATURES).get("total"));
        }
    }

    @Test
    void eachFailureArrivesAsItsOwnType() {
        try (PythonRuntime python = PythonRuntime.start(fixture().build())) {
            PythonImportException noModule = assertThrows(PythonImportException.class,
                    () -> python.function("maven_fixture_missing", "score"));
            assertEquals("ModuleNotFoundError", noModule.pythonType());
            assertTrue(noModule.pythonMessage().contains("maven_fixture_missing"),
                    noModule.pythonMessage());

            assertThrows(PythonAttributeException.class,
                    () -> python.function("maven_fixture", "missing"));
            assertThrows(PythonAttributeException.class,
                    () -> python.function("maven_fixture", "not_callable"));

            PythonException raised = assertThrows(PythonException.class,
                    () -> python.function("maven_fixture", "reject").call(Map.of("age", -1)));
            assertEquals(PythonException.class, raised.getClass());
            assertEquals("ValueError", raised.pythonType());
            assertEquals("age must be positive, got -1", raised.pythonMessage());
            assertTrue(raised.pythonTraceback().contains("in reject"), raised.pythonTraceback());

            PythonFunction add = python.function("maven_fixture", "add");
            assertThrows(ValueConversionException.class, () -> add.invoke(1L, Optional.empty()));
            assertEquals(3L, add.invoke(1, 2), "a failed call broke the handle");
        }
    }

    @Test
    void callThreadsRunEveryCallOnTheRuntimesThread() throws Exception {
        try (PythonRuntime python = PythonRuntime.start(fixture().callThreads(1, 8L << 20).build())) {
            PythonFunction ident = python.function("maven_fixture", "thread_ident");
            Object here = ident.invoke();
            assertEquals(here, CompletableFuture.supplyAsync(() -> ident.invoke()).get());
        }
        try (PythonRuntime python = PythonRuntime.start(fixture().build())) {
            PythonFunction ident = python.function("maven_fixture", "thread_ident");
            Object here = ident.invoke();
            assertNotEquals(here, CompletableFuture.supplyAsync(() -> ident.invoke()).get());
        }
    }

    @Test
    void startRefusesWhatItCannotDo() {
        Path notADirectory = MODULES.resolve("maven_fixture.py");
        assertThrows(IllegalArgumentException.class,
                () -> PythonRuntime.start(fixture().moduleDirectory(notADirectory).build()));
        // A pool where this CPython runs one (3.13), else a refusal that says what to do.
        try (PythonRuntime pool = PythonRuntime.start(fixture().interpreters(2).build())) {
            assertTrue(pool.pythonVersion().startsWith("3.13."), pool.pythonVersion());
        } catch (IllegalStateException e) {
            assertTrue(e.getMessage().endsWith("use interpreters = 1"), e.getMessage());
        }
        // A directory that no `python -m venv` made.
        assertThrows(IllegalArgumentException.class,
                () -> PythonRuntime.start(fixture().virtualEnvironment(MODULES).build()));
        try (PythonRuntime python = PythonRuntime.start(fixture().build())) {
            assertTrue(python.running(), "a refused start left a runtime open");
        }
    }
}
