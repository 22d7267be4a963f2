package tessmidi.jack;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;

/** A JVM whose standard output is read line by line as it comes. */
final class Running implements AutoCloseable {
    final Process process;
    final BlockingQueue<String> lines = new LinkedBlockingQueue<>();
    final List<String> all = new ArrayList<>();

    Running(ProcessBuilder builder) throws Exception {
        process = builder.redirectError(ProcessBuilder.Redirect.DISCARD).start();
        Thread reader = new Thread(() -> {
            try (BufferedReader in = new BufferedReader(
                         new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
                for (String line; (line = in.readLine()) != null;) lines.add(line);
            } catch (Exception e) {
                // the process ended
            }
        }, "child output");
        reader.setDaemon(true);
        reader.start();
    }

    /** The next line that matches, or null when none came in time. */
    String await(Predicate<String> wanted) throws InterruptedException {
        long deadline = System.currentTimeMillis() + JackWorld.WAIT_MILLIS;
        while (System.currentTimeMillis() < deadline) {
            String line = lines.poll(deadline - System.currentTimeMillis(), TimeUnit.MILLISECONDS);
            if (line == null) break;
            all.add(line);
            if (wanted.test(line)) return line;
        }
        return null;
    }

    String seen() {
        return String.join("\n", all);
    }

    /** Every line so far, those that no await took included. */
    String drained() {
        for (String line; (line = lines.poll()) != null;) all.add(line);
        return seen();
    }

    @Override
    public void close() throws Exception {
        JackWorld.stop(process);
    }
}
