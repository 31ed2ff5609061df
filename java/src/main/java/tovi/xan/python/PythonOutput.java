// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

import java.io.IOException;
import java.io.OutputStream;
import java.io.UncheckedIOException;
import java.util.List;
import java.util.function.Consumer;

/**
 * Python's {@code sys.stdout}, {@code sys.stderr} and {@code logging} into Java, as {@link
 * RuntimeConfig} asks: a small Python module of the runtime's own puts streams in place whose
 * writes call Java, and a logging handler that passes records to {@link System.Logger}s.
 */
final class PythonOutput {
    private static final String CODE = String.join("\n",
            "import io, logging, sys",
            "",
            "class JavaBytes(io.RawIOBase):",
            "    def __init__(self, write):",
            "        self._write = write",
            "    def writable(self):",
            "        return True",
            "    def write(self, data):",
            "        data = bytes(data)",
            "        self._write(data)",
            "        return len(data)",
            "",
            "class JavaText(io.TextIOBase):",
            "    encoding = 'utf-8'",
            "    errors = 'backslashreplace'",
            "    def __init__(self, write, name):",
            "        self._write = write",
            "        self.name = name",
            "        self.buffer = JavaBytes(write)",
            "    def writable(self):",
            "        return True",
            "    def isatty(self):",
            "        return False",
            "    def write(self, text):",
            "        if self.closed:",
            "            raise ValueError('I/O operation on closed file.')",
            "        if not isinstance(text, str):",
            "            raise TypeError('write() argument must be str, not '",
            "                            + type(text).__name__)",
            "        if text:",
            "            self._write(text.encode('utf-8', 'backslashreplace'))",
            "        return len(text)",
            "",
            "class JavaHandler(logging.Handler):",
            "    def __init__(self, emit):",
            "        logging.Handler.__init__(self)",
            "        self._emit = emit",
            "        self.setFormatter(logging.Formatter('%(message)s'))",
            "    def emit(self, record):",
            "        try:",
            "            self._emit([record.name, record.levelno, self.format(record)])",
            "        except Exception:",
            "            self.handleError(record)",
            "",
            "saved = {}",
            "",
            "def install(stdout, stderr, log, level):",
            "    if stdout is not None:",
            "        saved['stdout'] = sys.stdout",
            "        sys.stdout = JavaText(stdout, '<stdout>')",
            "    if stderr is not None:",
            "        saved['stderr'] = sys.stderr",
            "        sys.stderr = JavaText(stderr, '<stderr>')",
            "    if log is not None:",
            "        saved['handler'] = JavaHandler(log)",
            "        root = logging.getLogger()",
            "        root.addHandler(saved['handler'])",
            "        root.setLevel(level)",
            "",
            "def flush():",
            "    for stream in (sys.stdout, sys.stderr):",
            "        if stream is not None:",
            "            stream.flush()",
            "",
            "def uninstall():",
            "    flush()",
            "    for name in ('stdout', 'stderr'):",
            "        if name in saved and isinstance(getattr(sys, name), JavaText):",
            "            setattr(sys, name, saved[name])",
            "    if 'handler' in saved:",
            "        logging.getLogger().removeHandler(saved['handler'])",
            "    saved.clear()",
            "");

    private final PythonObject module;

    private PythonOutput(PythonObject module) {
        this.module = module;
    }

    /**
     * Puts Python's streams and logging where {@code config} says, or nothing when it leaves
     * them as they are (then null).
     */
    static PythonOutput install(PythonRuntime python, RuntimeConfig config) {
        if (config.stdout().isEmpty() && config.stderr().isEmpty() && !config.pythonLogging()) {
            return null;
        }
        if (config.interpreters() > 1) {
            throw new IllegalStateException("stdout, stderr and pythonLogging need a runtime of"
                    + " one interpreter; use interpreters = 1");
        }
        try (PythonObject types = python.importModule("types");
                PythonObject builtins = python.importModule("builtins")) {
            PythonObject module = types.callMethod("ModuleType", "xanpy_output");
            try (PythonObject namespace = module.getAttr("__dict__")) {
                builtins.callMethod("exec", CODE, namespace).close();
            }
            module.callMethod("install", sink(config.stdout().orElse(null)),
                    sink(config.stderr().orElse(null)),
                    config.pythonLogging() ? (Consumer<List<Object>>) PythonOutput::log : null,
                    config.pythonLogging() ? lowestJavaLevel() : 30).close();
            return new PythonOutput(module);
        }
    }

    /** Flushes Python's {@code sys.stdout} and {@code sys.stderr}. */
    void flush() {
        module.callMethod("flush").close();
    }

    /** Puts back what {@link #install} replaced. */
    void uninstall() {
        try {
            module.callMethod("uninstall").close();
        } finally {
            module.close();
        }
    }

    private static Consumer<byte[]> sink(OutputStream out) {
        if (out == null) {
            return null;
        }
        return bytes -> {
            try {
                synchronized (out) {
                    out.write(bytes);
                    out.flush();
                }
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        };
    }

    // One record: [logger name, Python level number, formatted message].
    private static void log(List<Object> record) {
        String name = (String) record.get(0);
        long level = ((Number) record.get(1)).longValue();
        System.getLogger(name).log(javaLevel(level), (String) record.get(2));
    }

    static System.Logger.Level javaLevel(long pythonLevel) {
        if (pythonLevel < 10) {
            return System.Logger.Level.TRACE;
        } else if (pythonLevel < 20) {
            return System.Logger.Level.DEBUG;
        } else if (pythonLevel < 30) {
            return System.Logger.Level.INFO;
        } else if (pythonLevel < 40) {
            return System.Logger.Level.WARNING;
        }
        return System.Logger.Level.ERROR;
    }

    // The Python level of the lowest level Java's root logger takes.
    private static int lowestJavaLevel() {
        System.Logger root = System.getLogger("");
        System.Logger.Level[] levels = {System.Logger.Level.TRACE, System.Logger.Level.DEBUG,
            System.Logger.Level.INFO, System.Logger.Level.WARNING, System.Logger.Level.ERROR};
        int[] python = {1, 10, 20, 30, 40};
        for (int i = 0; i < levels.length; ++i) {
            if (root.isLoggable(levels[i])) {
                return python[i];
            }
        }
        return 50;
    }
}
