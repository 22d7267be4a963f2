package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * What the backend could not send is reported even when the program ends right after the send,
 * by System.exit or by Runtime.halt (which runs no shutdown hook): the line comes at the process's
 * exit and reaches standard error. Each way on a server of its own, since a client that ended
 * against a stopped server keeps jackd from taking new ones for a while after it runs again.
 */
class JackImmediateExitTest {
    @Test
    void bytesNotSentAreReportedEvenWhenTheProgramEndsAtOnce() throws Exception {
        for (String end : new String[] {"halt", "exit"}) {
            File stderr = File.createTempFile("tessmidi-child", ".err");
            try (JackWorld world = new JackWorld()) {
                world.startServer();
                world.startClient("midisine:midi_in", null, "jack_midisine");
                Process child = world.jvm("-cp", JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(),
                                             ExitAfterSendChild.class.getName(), "midisine:midi_in", end)
                                        .redirectError(stderr)
                                        .start();
                try (BufferedReader out = new BufferedReader(
                             new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
                        OutputStream in = child.getOutputStream()) {
                    assertEquals("READY", out.readLine(), end);
                    world.pauseServer();
                    try {
                        in.write("go\n".getBytes(StandardCharsets.US_ASCII));
                        in.flush();
                        assertTrue(child.waitFor(60, TimeUnit.SECONDS), end);
                    } finally {
                        world.resumeServer();
                    }
                }
                assertEquals(0, child.exitValue(), end);
                String errors = Files.readString(stderr.toPath(), StandardCharsets.UTF_8);
                assertTrue(errors.lines().anyMatch(l
                                   -> l.startsWith("tessmidi jack: ")
                                           && l.contains("bytes for midisine:midi_in not sent")),
                        end + ": " + errors);
            } finally {
                stderr.delete();
            }
        }
    }
}
