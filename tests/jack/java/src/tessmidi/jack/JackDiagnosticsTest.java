package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.RegisterExtension;

/**
 * The JACK backend's diagnostic lines in a JVM go to the logger "tessmidi", not to standard
 * error: a line reaches a handler of the program's own at WARNING, and a logging configuration
 * that turns the logger off silences it everywhere. The line is a real one: our output stalls
 * against a stopped server (SIGSTOP) and the backend reports the bytes it could not send.
 */
class JackDiagnosticsTest {
    @RegisterExtension static final JackWorld world = new JackWorld();
    private static final String STALL_LINE = "tessmidi jack: ";

    @BeforeAll
    static void startJack() throws Exception {
        world.startClient("midisine:midi_in", null, "jack_midisine");
    }

    @AfterAll
    static void stopJack() throws Exception {
        world.resumeServer();
    }

    /** What the child printed (stdout) and what reached its standard error. */
    private static List<String> runStalledSend(File stderr, String... jvmOptions) throws Exception {
        List<String> command = new ArrayList<>(List.of(jvmOptions));
        command.addAll(List.of("-cp", JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(),
                StalledSendChild.class.getName(), "midisine:midi_in"));
        Process child = world.jvm(command.toArray(new String[0])).redirectError(stderr).start();
        List<String> lines = new ArrayList<>();
        try (BufferedReader out =
                        new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
                OutputStream in = child.getOutputStream()) {
            String line;
            while ((line = out.readLine()) != null && !line.equals("READY")) lines.add(line);
            assertEquals("READY", line, "the child did not open the destination: " + lines);
            world.pauseServer();
            try {
                in.write("go\n".getBytes(StandardCharsets.US_ASCII));
                in.flush();
                while ((line = out.readLine()) != null && !line.equals("DONE")) lines.add(line);
                assertEquals("DONE", line, String.valueOf(lines));
            } finally {
                world.resumeServer();
            }
        }
        assertTrue(child.waitFor(60, TimeUnit.SECONDS));
        return lines;
    }

    @Test
    void aLineOfTheBackendReachesTheProgramsLogHandlerAndNotStandardError() throws Exception {
        File stderr = File.createTempFile("tessmidi-child", ".err");
        try {
            List<String> logged = runStalledSend(stderr);
            String stallLine = "LOGGED WARNING " + STALL_LINE;
            assertTrue(logged.stream().anyMatch(
                               l -> l.startsWith(stallLine) && l.contains("not sent: the JACK server takes nothing")),
                    String.valueOf(logged));
            String errors = Files.readString(stderr.toPath(), StandardCharsets.UTF_8);
            // The JDK's console handler shows it (formatted); the raw line is no longer written.
            // (Lines that come as the JVM ends go to standard error as they are: the logging
            // system closes its handlers then.)
            assertTrue(errors.contains("WARNING: " + STALL_LINE), errors);
            assertFalse(errors.lines().anyMatch(
                                l -> l.startsWith(STALL_LINE) && l.contains("not sent: the JACK server takes nothing")),
                    errors);
        } finally {
            stderr.delete();
        }
    }

    @Test
    void aLoggingConfigurationSilencesThem() throws Exception {
        File config = File.createTempFile("tessmidi-logging", ".properties");
        File stderr = File.createTempFile("tessmidi-child", ".err");
        try {
            Files.writeString(config.toPath(), "handlers = java.util.logging.ConsoleHandler\ntessmidi.level = OFF\n");
            List<String> logged = runStalledSend(stderr, "-Djava.util.logging.config.file=" + config);
            assertFalse(logged.stream().anyMatch(l -> l.contains(STALL_LINE)), String.valueOf(logged));
            String errors = Files.readString(stderr.toPath(), StandardCharsets.UTF_8);
            assertFalse(errors.contains(STALL_LINE), errors);
        } finally {
            config.delete();
            stderr.delete();
        }
    }
}
