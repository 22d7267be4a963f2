package tessmidi;

import static org.junit.jupiter.api.Assertions.fail;

import java.io.File;
import java.io.IOException;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** Runs a main class of this suite in a JVM of its own, with the library on its java.library.path. */
final class ChildJvm {
    final int exitCode;
    final String stdout;
    final String stderr;
    final List<Path> crashLogs;

    private ChildJvm(int exitCode, String stdout, String stderr, List<Path> crashLogs) {
        this.exitCode = exitCode;
        this.stdout = stdout;
        this.stderr = stderr;
        this.crashLogs = crashLogs;
    }

    static ChildJvm run(Class<?> main, List<String> jvmOptions, String... args) throws IOException, InterruptedException {
        Path work = Files.createTempDirectory("tessmidi-child");
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("java.home") + File.separator + "bin" + File.separator + "java");
        command.addAll(jvmOptions);
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.add("-XX:ErrorFile=" + work.resolve("hs_err_pid%p.log"));
        command.add("-cp");
        command.add(jarOf(main) + File.pathSeparator + jarOf(MidiClient.class));
        command.add(main.getName());
        for (String arg : args) command.add(arg);
        Path out = work.resolve("stdout");
        Path err = work.resolve("stderr");
        Process process = new ProcessBuilder(command).directory(work.toFile())
            .redirectOutput(out.toFile()).redirectError(err.toFile()).start();
        if (!process.waitFor(120, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            process.waitFor();
            fail("the child JVM did not end: " + new String(Files.readAllBytes(err), StandardCharsets.UTF_8));
        }
        List<Path> crashLogs = new ArrayList<>();
        try (var files = Files.list(work)) {
            files.filter(f -> f.getFileName().toString().startsWith("hs_err")).forEach(crashLogs::add);
        }
        ChildJvm result = new ChildJvm(process.exitValue(), new String(Files.readAllBytes(out), StandardCharsets.UTF_8),
            new String(Files.readAllBytes(err), StandardCharsets.UTF_8), crashLogs);
        if (crashLogs.isEmpty()) {
            try (var files = Files.list(work)) {
                for (Path file : (Iterable<Path>) files::iterator) Files.delete(file);
            }
            Files.delete(work);
        }
        return result;
    }

    private static String jarOf(Class<?> type) {
        try {
            return new File(type.getProtectionDomain().getCodeSource().getLocation().toURI()).getPath();
        } catch (URISyntaxException e) {
            throw new IllegalStateException(e);
        }
    }

    @Override
    public String toString() {
        return "exit " + exitCode + ", crash logs " + crashLogs + "\nstdout:\n" + stdout + "\nstderr:\n" + stderr;
    }
}
