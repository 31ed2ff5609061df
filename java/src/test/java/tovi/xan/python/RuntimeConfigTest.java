// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The configuration's defaults, its builder and what the builder refuses; no native code. */
class RuntimeConfigTest {
    @Test
    void defaultsRunOnTheCallersThreadQuietly() {
        RuntimeConfig config = RuntimeConfig.builder().build();
        assertEquals(List.of(), config.moduleDirectories());
        assertFalse(config.trace());
        assertEquals(0, config.callThreads());
        assertEquals(16L << 20, config.callThreadStackBytes());
        assertEquals(RuntimeConfig.DEFAULT_STACK_BYTES, config.callThreadStackBytes());
        assertEquals(1, config.interpreters());
        assertTrue(config.virtualEnvironment().isEmpty());
    }

    @Test
    void directoriesKeepTheirOrderAndBecomeAbsolute(@TempDir Path tmp) throws IOException {
        for (String dir : List.of("models/a", "c", "d")) {
            Files.createDirectories(tmp.resolve(dir));
        }
        Path cwd = Path.of("").toAbsolutePath();
        RuntimeConfig config = RuntimeConfig.builder()
                .moduleDirectory(tmp.resolve("models/./a"))
                .moduleDirectories(List.of(tmp.resolve("b/../c"), cwd.relativize(tmp.resolve("d"))))
                .build();
        assertEquals(List.of(tmp.resolve("models/a"), tmp.resolve("c"), tmp.resolve("d")),
                config.moduleDirectories());
    }

    @Test
    void aBuiltConfigDoesNotChangeWithItsBuilderOrItsInputs(@TempDir Path tmp) throws IOException {
        Path m1 = Files.createDirectory(tmp.resolve("m1"));
        Path m2 = Files.createDirectory(tmp.resolve("m2"));
        Path m3 = Files.createDirectory(tmp.resolve("m3"));
        List<Path> dirs = new ArrayList<>(List.of(m1));
        RuntimeConfig.Builder builder = RuntimeConfig.builder().moduleDirectories(dirs).trace(true);
        RuntimeConfig first = builder.build();
        dirs.add(m2);
        builder.moduleDirectory(m3).trace(false).callThreads(4, 8L << 20);

        assertEquals(List.of(m1), first.moduleDirectories());
        assertTrue(first.trace());
        assertEquals(0, first.callThreads());
        assertThrows(UnsupportedOperationException.class,
                () -> first.moduleDirectories().add(Path.of("/x")));
        RuntimeConfig second = builder.build();
        assertEquals(List.of(m1, m3), second.moduleDirectories());
        assertEquals(4, second.callThreads());
        assertEquals(8L << 20, second.callThreadStackBytes());
    }

    @Test
    void buildRefusesAModuleDirectoryThatIsNone(@TempDir Path tmp) throws IOException {
        Path file = Files.writeString(tmp.resolve("model.py"), "");
        Path missing = tmp.resolve("missing");
        for (Path dir : List.of(file, missing)) {
            RuntimeConfig.Builder builder = RuntimeConfig.builder().moduleDirectory(tmp)
                    .moduleDirectory(dir);
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                    builder::build);
            assertEquals("module directory " + dir
                    + (dir.equals(file) ? " is not a directory" : " does not exist")
                    + " (RuntimeConfig.Builder.moduleDirectory)", e.getMessage());
        }
    }

    @Test
    void theOptionalSettingsAreKept() {
        RuntimeConfig config = RuntimeConfig.builder()
                .interpreters(3).virtualEnvironment(Path.of("/venvs/../venv")).build();
        assertEquals(3, config.interpreters());
        assertEquals(Path.of("/venv"), config.virtualEnvironment().orElseThrow());
    }

    @ParameterizedTest(name = "callThreads({0}, {1})")
    @CsvSource({"-1, 1048576", "2, 0", "2, -1", "-5, -5", "1, 524288", "4, 1048576", "1, 4194303"})
    void callThreadsRefusesANegativeCountOrAStackBelowTheFloor(int count, long stackBytes) {
        RuntimeConfig.Builder builder = RuntimeConfig.builder();
        assertThrows(IllegalArgumentException.class, () -> builder.callThreads(count, stackBytes));
        assertEquals(0, builder.build().callThreads(), "a refused setting was kept");
        assertEquals(RuntimeConfig.DEFAULT_STACK_BYTES, builder.build().callThreadStackBytes());
    }

    @Test
    void callThreadsNamesTheFloorAndTakesIt() {
        IllegalArgumentException refused = assertThrows(IllegalArgumentException.class,
                () -> RuntimeConfig.builder().callThreads(1, 512 << 10));
        assertTrue(refused.getMessage().contains("4194304"), refused.getMessage());
        RuntimeConfig config = RuntimeConfig.builder()
                .callThreads(1, RuntimeConfig.MIN_STACK_BYTES).build();
        assertEquals(RuntimeConfig.MIN_STACK_BYTES, config.callThreadStackBytes());
    }

    @Test
    void callThreadsTakesZeroForTheCallersThread() {
        RuntimeConfig config = RuntimeConfig.builder().callThreads(0, 1).build();
        assertEquals(0, config.callThreads());
    }

    @ParameterizedTest(name = "interpreters({0})")
    @CsvSource({"0", "-1"})
    void interpretersRefusesFewerThanOne(int n) {
        assertThrows(IllegalArgumentException.class, () -> RuntimeConfig.builder().interpreters(n));
    }

    @Test
    void nullsAreRefusedWhereTheyAreGiven() {
        RuntimeConfig.Builder builder = RuntimeConfig.builder();
        assertThrows(NullPointerException.class, () -> builder.moduleDirectory(null));
        assertThrows(NullPointerException.class, () -> builder.moduleDirectories(null));
        assertThrows(NullPointerException.class,
                () -> builder.moduleDirectories(java.util.Arrays.asList(Path.of("/a"), null)));
        assertThrows(NullPointerException.class, () -> builder.virtualEnvironment(null));
    }
}
