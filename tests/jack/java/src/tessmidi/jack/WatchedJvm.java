package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;

/** A JVM whose standard output is read line by line as it comes; its standard error goes to a file. */
final class WatchedJvm implements AutoCloseable {
    final Process process;
    final File errors;
    final Writer input;
    final BlockingQueue<String> lines = new LinkedBlockingQueue<>();
    final List<String> all = new ArrayList<>();

    /** A main class of these tests, with tessmidi.jar on the class path. */
    static WatchedJvm running(JackWorld world, Class<?> main, String... arguments) throws Exception {
        List<String> command = new ArrayList<>(
                List.of("-cp", JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(), main.getName()));
        command.addAll(List.of(arguments));
        return new WatchedJvm(world.jvm(command.toArray(new String[0])));
    }

    WatchedJvm(ProcessBuilder builder) throws Exception {
        errors = File.createTempFile("tessmidi-child", ".err");
        process = builder.redirectError(errors).start();
        input = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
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

    String jackName() throws InterruptedException {
        String line = await(l -> l.startsWith("published as JACK port "));
        assertNotNull(line, String.join("\n", all));
        return line.substring("published as JACK port ".length());
    }

    void tell(String line) throws Exception {
        input.write(line + "\n");
        input.flush();
    }

    String errors() {
        return JackWorld.read(errors);
    }

    long errorLines(String part) {
        return errors().lines().filter(l -> l.contains(part)).count();
    }

    @Override
    public void close() throws Exception {
        JackWorld.stop(process);
        errors.delete();
    }
}
