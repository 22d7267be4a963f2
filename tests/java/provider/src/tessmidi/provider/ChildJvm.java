package tessmidi.provider;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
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
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;

/**
 * Runs a command in a JVM of its own and captures its output: the native library writes its
 * warnings to the process's standard output, which only another process can read.
 */
final class ChildJvm {
    final int exitStatus;
    final String stdout;
    final String stderr;

    private ChildJvm(int exitStatus, String stdout, String stderr) {
        this.exitStatus = exitStatus;
        this.stdout = stdout;
        this.stderr = stderr;
    }

    /** tessmidi.jar, as the class path of this test run names it. */
    static Path providerJar() throws Exception {
        return new File(Class.forName("tessmidi.MMidiDeviceProvider").getProtectionDomain().getCodeSource()
                .getLocation().toURI()).toPath();
    }

    /** A copy of tessmidi.jar in {@code folder} without the native library it carries. */
    static Path jarWithoutLibrary(Path folder) throws Exception {
        Path jar = folder.resolve("tessmidi.jar");
        try (ZipFile full = new ZipFile(providerJar().toFile());
                OutputStream file = Files.newOutputStream(jar);
                ZipOutputStream stripped = new ZipOutputStream(file)) {
            for (Enumeration<? extends ZipEntry> entries = full.entries(); entries.hasMoreElements(); ) {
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

    /** The jar of these tests. */
    static Path testJar() throws Exception {
        return new File(ChildJvm.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toPath();
    }

    static ChildJvm run(List<String> jvmArguments, String... arguments) throws Exception {
        return run(Collections.emptyMap(), jvmArguments, arguments);
    }

    /**
     * With {@code environment} added to this JVM's (a null value removes a variable). The child
     * never inherits TESSMIDI_BUS: whether it lists the bus is up to its command line.
     */
    static ChildJvm run(Map<String, String> environment, List<String> jvmArguments, String... arguments)
            throws Exception {
        List<String> command = new ArrayList<>();
        command.add(new File(System.getProperty("java.home"), "bin/java").getPath());
        command.addAll(jvmArguments);
        command.addAll(Arrays.asList(arguments));
        File stdout = File.createTempFile("child", ".out");
        File stderr = File.createTempFile("child", ".err");
        try {
            ProcessBuilder builder = new ProcessBuilder(command).redirectOutput(stdout).redirectError(stderr);
            builder.environment().remove("TESSMIDI_BUS");
            environment.forEach((name, value) -> {
                if (value == null) builder.environment().remove(name);
                else builder.environment().put(name, value);
            });
            Process process = builder.start();
            if (!process.waitFor(5, TimeUnit.MINUTES)) {
                process.destroyForcibly();
                throw new AssertionError("child JVM did not end: " + command);
            }
            return new ChildJvm(process.exitValue(), read(stdout), read(stderr));
        } finally {
            stdout.delete();
            stderr.delete();
        }
    }

    private static String read(File file) throws IOException {
        try (InputStream in = new java.io.FileInputStream(file)) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            byte[] chunk = new byte[8192];
            for (int n; (n = in.read(chunk)) > 0; ) out.write(chunk, 0, n);
            return new String(out.toByteArray(), StandardCharsets.UTF_8);
        }
    }

    @Override
    public String toString() {
        return "exit " + exitStatus + "\n--- stdout\n" + stdout + "--- stderr\n" + stderr;
    }
}
