package tessmidi.support;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.Enumeration;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;

/**
 * Runs a command in a JVM of its own and captures its output: the native library writes its
 * warnings to the process's standard output, which only another process can read, and some
 * behaviour (a full heap, the process ending) needs a process of its own.
 *
 * <p>The child runs in a fresh folder, where a crash leaves its log; the folder is deleted
 * unless it holds one. Unless its options name one, the child's {@code user.home} is an empty
 * folder inside it, so that every child starts as on a new machine (the JDK creates its
 * preferences folder there, and the synthesizer its cache) and none writes into the real home.
 * The child never inherits TESSMIDI_BUS: whether it lists the bus is up to its command line.
 */
public final class ChildJvm {
    private static final long PATIENCE_MINUTES = 5;

    public final int exitStatus;
    public final String stdout;
    public final String stderr;
    /** The JVM's crash logs (hs_err files), left in place for a look. */
    public final List<Path> crashLogs;

    private ChildJvm(int exitStatus, String stdout, String stderr, List<Path> crashLogs) {
        this.exitStatus = exitStatus;
        this.stdout = stdout;
        this.stderr = stderr;
        this.crashLogs = crashLogs;
    }

    /**
     * A main class of the calling suite, with the suite's jar and tessmidi.jar as its class path
     * and this JVM's java.library.path.
     */
    public static ChildJvm run(Class<?> main, List<String> jvmOptions, String... arguments) throws IOException {
        List<String> jvm = new ArrayList<>(jvmOptions);
        jvm.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        jvm.add("-cp");
        jvm.add(jarOf(main) + File.pathSeparator + providerJar());
        List<String> rest = new ArrayList<>();
        rest.add(main.getName());
        rest.addAll(Arrays.asList(arguments));
        return run(Collections.emptyMap(), jvm, rest.toArray(new String[0]));
    }

    public static ChildJvm run(List<String> jvmArguments, String... arguments) throws IOException {
        return run(Collections.emptyMap(), jvmArguments, arguments);
    }

    /** With {@code environment} added to this JVM's (a null value removes a variable). */
    public static ChildJvm run(Map<String, String> environment, List<String> jvmArguments, String... arguments)
            throws IOException {
        Path work = Files.createTempDirectory("tessmidi-child");
        List<String> command = new ArrayList<>();
        command.add(new File(System.getProperty("java.home"), "bin/java").getPath());
        command.add("-XX:ErrorFile=" + work.resolve("hs_err_pid%p.log"));
        if (jvmArguments.stream().noneMatch(option -> option.startsWith("-Duser.home="))) {
            command.add("-Duser.home=" + Files.createDirectory(work.resolve("home")));
        }
        command.addAll(jvmArguments);
        command.addAll(Arrays.asList(arguments));
        return runIn(work, environment, command);
    }

    /**
     * Another program (a shell that starts a JVM, say), run and captured in the same way, with this
     * JVM's environment less TESSMIDI_BUS.
     */
    public static ChildJvm runProgram(String program, String... arguments) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(program);
        command.addAll(Arrays.asList(arguments));
        return runIn(Files.createTempDirectory("tessmidi-child"), Collections.emptyMap(), command);
    }

    private static ChildJvm runIn(Path work, Map<String, String> environment, List<String> command) throws IOException {
        Path out = work.resolve("stdout");
        Path err = work.resolve("stderr");
        ProcessBuilder builder = new ProcessBuilder(command)
                                         .directory(work.toFile())
                                         .redirectOutput(out.toFile())
                                         .redirectError(err.toFile());
        builder.environment().remove("TESSMIDI_BUS");
        environment.forEach((name, value) -> {
            if (value == null) builder.environment().remove(name);
            else builder.environment().put(name, value);
        });
        Process process = builder.start();
        try {
            if (!process.waitFor(PATIENCE_MINUTES, TimeUnit.MINUTES)) {
                process.destroyForcibly();
                process.waitFor();
                throw new AssertionError("the child JVM did not end: " + command + "\n" + read(err));
            }
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
            throw new AssertionError("interrupted while the child JVM ran: " + command, e);
        }
        List<Path> crashLogs = new ArrayList<>();
        try (Stream<Path> files = Files.list(work)) {
            files.filter(f -> f.getFileName().toString().startsWith("hs_err")).forEach(crashLogs::add);
        }
        ChildJvm result = new ChildJvm(process.exitValue(), read(out), read(err), crashLogs);
        if (crashLogs.isEmpty()) deleteFolder(work);
        return result;
    }

    /** tessmidi.jar, as the class path of this test run names it. */
    public static Path providerJar() {
        try {
            return jarOf(Class.forName("tessmidi.MMidiDeviceProvider"));
        } catch (ClassNotFoundException e) {
            throw new IllegalStateException("tessmidi.jar is not on the class path", e);
        }
    }

    /** The jar of the running suite. */
    public static Path testJar() {
        return jarOf(ChildJvm.class);
    }

    /** A copy of tessmidi.jar in {@code folder} without the native library it carries. */
    public static Path jarWithoutLibrary(Path folder) throws IOException {
        Path jar = folder.resolve("tessmidi.jar");
        try (ZipFile full = new ZipFile(providerJar().toFile()); OutputStream file = Files.newOutputStream(jar);
                ZipOutputStream stripped = new ZipOutputStream(file)) {
            for (Enumeration<? extends ZipEntry> entries = full.entries(); entries.hasMoreElements();) {
                ZipEntry entry = entries.nextElement();
                if (entry.getName().startsWith("tessmidi/native/")) continue;
                stripped.putNextEntry(new ZipEntry(entry.getName()));
                try (InputStream in = full.getInputStream(entry)) {
                    in.transferTo(stripped);
                }
                stripped.closeEntry();
            }
        }
        return jar;
    }

    private static Path jarOf(Class<?> type) {
        try {
            return new File(type.getProtectionDomain().getCodeSource().getLocation().toURI()).toPath();
        } catch (URISyntaxException e) {
            throw new IllegalStateException(e);
        }
    }

    private static String read(Path file) throws IOException {
        return new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
    }

    private static void deleteFolder(Path folder) throws IOException {
        try (Stream<Path> files = Files.walk(folder)) {
            List<Path> deepestFirst = new ArrayList<>();
            files.forEach(deepestFirst::add);
            Collections.reverse(deepestFirst);
            for (Path file : deepestFirst) Files.delete(file);
        }
    }

    @Override
    public String toString() {
        return "exit " + exitStatus + ", crash logs " + crashLogs + "\n--- stdout\n" + stdout + "--- stderr\n" + stderr;
    }
}
