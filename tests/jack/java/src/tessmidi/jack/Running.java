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

/**
 * A child process of the tests (a JVM, or one of the C peers) whose standard output is read line
 * by line as it comes, and whose standard input takes lines. Its standard error is dropped, kept
 * in a file that {@link #errors()} reads, or passed on to the test's own.
 */
final class Running implements AutoCloseable {
    final Process process;
    /** The child's standard input. */
    final Writer in;
    final BlockingQueue<String> lines = new LinkedBlockingQueue<>();
    final List<String> all = new ArrayList<>();
    private final File errors;

    /** A child whose standard error is dropped. */
    Running(ProcessBuilder builder) throws Exception {
        this(builder, ProcessBuilder.Redirect.DISCARD, null);
    }

    /** A child whose standard error goes where {@code errorsTo} says. */
    Running(ProcessBuilder builder, ProcessBuilder.Redirect errorsTo) throws Exception {
        this(builder, errorsTo, null);
    }

    private Running(ProcessBuilder builder, ProcessBuilder.Redirect errorsTo, File errors) throws Exception {
        this.errors = errors;
        process = builder.redirectError(errors != null ? ProcessBuilder.Redirect.to(errors) : errorsTo).start();
        in = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
        Thread reader = new Thread(() -> {
            try (BufferedReader out = new BufferedReader(
                         new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
                for (String line; (line = out.readLine()) != null;) lines.add(line);
            } catch (Exception e) {
                // the process ended
            }
        }, "child output");
        reader.setDaemon(true);
        reader.start();
    }

    /** A child whose standard error is kept in a file, for {@link #errors()}. */
    static Running keepingErrors(ProcessBuilder builder) throws Exception {
        return new Running(builder, null, File.createTempFile("tessmidi-child", ".err"));
    }

    /** A main class of these tests, with tessmidi.jar on the class path, its errors kept. */
    static Running jvm(JackWorld world, Class<?> main, String... arguments) throws Exception {
        List<String> command = new ArrayList<>(
                List.of("-cp", JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(), main.getName()));
        command.addAll(List.of(arguments));
        return keepingErrors(world.jvm(command.toArray(new String[0])));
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

    /** The lines up to and including the first that starts with {@code wanted}; null if none came in time. */
    List<String> until(String wanted) throws InterruptedException {
        int from = all.size();
        return await(line -> line.startsWith(wanted)) == null ? null : new ArrayList<>(all.subList(from, all.size()));
    }

    String seen() {
        return String.join("\n", all);
    }

    /** Every line so far, those that no await took included. */
    String drained() {
        for (String line; (line = lines.poll()) != null;) all.add(line);
        return seen();
    }

    /** The JACK name under which the child said it published its virtual port. */
    String jackName() throws InterruptedException {
        String line = await(l -> l.startsWith("published as JACK port "));
        assertNotNull(line, seen());
        return line.substring("published as JACK port ".length());
    }

    /** One line to the child's standard input. */
    void say(String line) throws Exception {
        in.write(line + "\n");
        in.flush();
    }

    /** What the child wrote to standard error, when it is kept; else "". */
    String errors() {
        return errors == null ? "" : JackWorld.read(errors);
    }

    long errorLines(String part) {
        return errors().lines().filter(l -> l.contains(part)).count();
    }

    @Override
    public void close() throws Exception {
        JackWorld.stop(process);
        if (errors != null) errors.delete();
    }
}
