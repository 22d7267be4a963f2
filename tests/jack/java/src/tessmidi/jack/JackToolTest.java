package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * tessmidi.jar against a JACK server and JACK's own example clients: jack_midiseq as a source,
 * jack_midi_dump as a destination, and a Java to JACK to Java loop for SysEx.
 */
class JackToolTest {
    private static final JackWorld world = new JackWorld();
    private static File dumpOutput;

    @BeforeAll
    static void startJack() throws Exception {
        world.startServer();
        dumpOutput = File.createTempFile("jack_midi_dump", ".txt");
        // A note every 0.1 s.
        world.startClient("Sequencer:out", null, "jack_midiseq", "Sequencer", "4800", "0", "60", "2400");
        world.startClient("midi-monitor:input", dumpOutput, "stdbuf", "-oL", "jack_midi_dump");
        // A source that stays quiet (one note an hour) and a destination that prints nothing.
        world.startClient("Quiet:out", null, "jack_midiseq", "Quiet", "172800000", "172799000", "60", "10");
        world.startClient("midisine:midi_in", null, "jack_midisine");
    }

    @AfterAll
    static void stopJack() throws Exception {
        world.close();
        dumpOutput.delete();
    }

    /** Runs {@code java -jar tessmidi.jar ARGS} to its end; returns what it printed. */
    private static String tool(String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of("-jar", JackWorld.providerJar().toString()));
        command.addAll(List.of(args));
        Process process = world.jvm(command.toArray(new String[0])).redirectError(ProcessBuilder.Redirect.DISCARD)
                .start();
        String out = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(process.waitFor(60, TimeUnit.SECONDS));
        assertEquals(0, process.exitValue(), out);
        return out;
    }

    @Test
    void listShowsTheOtherClientsPorts() throws Exception {
        String list = tool("list");
        assertTrue(Pattern.compile("(?m)^in +Sequencer:out +Sequencer +Sequencer:out$").matcher(list).find(), list);
        assertTrue(Pattern.compile("(?m)^out +midi-monitor:input +midi-monitor +midi-monitor:input$").matcher(list)
                .find(), list);
        assertTrue(list.contains("Bus 1"), list);
        // The layer's own JACK ports are not devices.
        assertTrue(!list.contains("tessmidi:"), list);
    }

    @Test
    void monitorShowsTheSequencersNotesAsTheyPlay() throws Exception {
        Process monitor = world.jvm("-jar", JackWorld.providerJar().toString(), "monitor", "Sequencer:out")
                .redirectError(ProcessBuilder.Redirect.DISCARD).start();
        List<String> lines = new ArrayList<>();
        try (BufferedReader reader = new BufferedReader(
                new InputStreamReader(monitor.getInputStream(), StandardCharsets.UTF_8))) {
            long deadline = System.currentTimeMillis() + JackWorld.WAIT_MILLIS;
            int ons = 0;
            int offs = 0;
            String line;
            while ((ons < 3 || offs < 3) && System.currentTimeMillis() < deadline && (line = reader.readLine()) != null) {
                lines.add(line);
                if (line.contains("note-on") && line.contains("C4")) ons++;
                if (line.contains("note-off") && line.contains("C4")) offs++;
            }
            assertTrue(ons >= 3 && offs >= 3, String.join("\n", lines));
        } finally {
            JackWorld.stop(monitor);
        }
    }

    @Test
    void sendReachesMidiDumpByteForByte() throws Exception {
        String before = JackWorld.read(dumpOutput);
        tool("send", "midi-monitor:input", "90", "3C", "64", "803C00", "B0077F", "C005", "F07E7F0601F7");
        List<String> expected = List.of("90 3c 64", "80 3c 00", "b0 07 7f", "c0 05", "f0 7e 7f 06 01 f7");
        assertTrue(JackWorld.waitUntil(() -> dumped(JackWorld.read(dumpOutput).substring(before.length())).size()
                >= expected.size(), JackWorld.WAIT_MILLIS));
        assertEquals(expected, dumped(JackWorld.read(dumpOutput).substring(before.length())));
    }

    /** The events jack_midi_dump printed, as their hex bytes ("  0: 90 3c 40 note on ..."). */
    private static List<String> dumped(String text) {
        List<String> events = new ArrayList<>();
        Matcher matcher = Pattern.compile("(?m)^\\s*\\d+:((?: [0-9a-f]{2})+)").matcher(text);
        while (matcher.find()) events.add(matcher.group(1).trim());
        return events;
    }

    @Test
    void sysexOfAnySizeGoesJavaToJackToJavaWhole() throws Exception {
        Process loop = world.jvm("-cp", JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(),
                SysexLoop.class.getName(), "Quiet:out", "midisine:midi_in", "1024", "32768", "262144", "1048576")
                .redirectError(ProcessBuilder.Redirect.DISCARD).start();
        String out = new String(loop.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(loop.waitFor(120, TimeUnit.SECONDS));
        assertEquals("ok 1024\nok 32768\nok 262144\nok 1048576\n", out);
        assertEquals(0, loop.exitValue(), out);
    }

    /** Each start of a JACK program brings a new source; the port index of one that is gone comes back. */
    @Test
    void aJvmFollowsAJackProgramRestartedAHundredTimes() throws Exception {
        Process restarts = world.jvm("-cp", JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(),
                RestartedSources.class.getName(), "100").redirectError(ProcessBuilder.Redirect.DISCARD).start();
        String out = new String(restarts.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(restarts.waitFor(240, TimeUnit.SECONDS));
        assertEquals("opened 100\nbus opened\n", out);
        assertEquals(0, restarts.exitValue(), out);
    }
}
