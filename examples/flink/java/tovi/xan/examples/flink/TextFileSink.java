// SPDX-License-Identifier: Apache-2.0
package tovi.xan.examples.flink;

import java.io.BufferedWriter;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

import org.apache.flink.api.connector.sink2.Sink;
import org.apache.flink.api.connector.sink2.SinkWriter;
import org.apache.flink.api.connector.sink2.WriterInitContext;

/**
 * Writes each record's toString() as a line of {@code <directory>/<prefix>-<subtask>.txt}, a
 * local file per parallel instance: enough for one machine, not a fault-tolerant sink.
 */
public class TextFileSink<T> implements Sink<T> {
    private static final long serialVersionUID = 1L;

    private final String directory;
    private final String prefix;

    public TextFileSink(Path directory, String prefix) {
        this.directory = directory.toAbsolutePath().toString();
        this.prefix = prefix;
    }

    @Override
    public SinkWriter<T> createWriter(WriterInitContext context) throws IOException {
        return open(context.getTaskInfo().getIndexOfThisSubtask());
    }

    // Flink 1.20 still declares the older entry abstract; it calls the one above.
    @Override
    @Deprecated
    public SinkWriter<T> createWriter(InitContext context) throws IOException {
        return open(context.getTaskInfo().getIndexOfThisSubtask());
    }

    private SinkWriter<T> open(int subtask) throws IOException {
        Path dir = Path.of(directory);
        Files.createDirectories(dir);
        BufferedWriter out = Files.newBufferedWriter(dir.resolve(prefix + "-" + subtask + ".txt"),
                StandardCharsets.UTF_8);
        return new SinkWriter<T>() {
            @Override
            public void write(T record, Context context) throws IOException {
                out.write(record.toString());
                out.newLine();
            }

            @Override
            public void flush(boolean endOfInput) throws IOException {
                out.flush();
            }

            @Override
            public void close() throws IOException {
                out.close();
            }
        };
    }
}
