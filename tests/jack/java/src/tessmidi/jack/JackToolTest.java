package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.sound.midi.MidiEvent;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Sequence;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.Track;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.RegisterExtension;

/**
 * tessmidi.jar against a JACK server and JACK's own example clients: jack_midiseq as a source,
 * jack_midi_dump as a destination, and a Java to JACK to Java loop for SysEx.
 */
class JackToolTest {
    /** From Debian's openttd-openmsx: 68 s on several channels. */
    private static final String SONG = "/usr/share/games/openttd/baseset/openmsx/coconut_run2.mid";
    @RegisterExtension static final JackWorld world = new JackWorld();
    private static File dumpOutput;

    @BeforeAll
    static void startJack() throws Exception {
        // A note every 0.1 s.
        world.startClient("Sequencer:out", null, "jack_midiseq", "Sequencer", "4800", "0", "60", "2400");
        dumpOutput = world.startDump();
        // A source that stays quiet (one note an hour) and a destination that prints nothing.
        world.startClient("Quiet:out", null, "jack_midiseq", "Quiet", "172800000", "172799000", "60", "10");
        world.startClient("midisine:midi_in", null, "jack_midisine");
    }

    /** Runs {@code java -jar tessmidi.jar ARGS} to its end; returns what it printed. */
    private static String tool(String... args) throws Exception {
        return toolRun(args)[0];
    }

    /** Runs {@code java -jar tessmidi.jar ARGS} to its end; returns its standard output and error. */
    private static String[] toolRun(String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of("-jar", JackWorld.providerJar().toString()));
        command.addAll(List.of(args));
        File errors = File.createTempFile("tessmidi-tool", ".err");
        try {
            Process process = world.jvm(command.toArray(new String[0])).redirectError(errors).start();
            String out = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            assertTrue(process.waitFor(60, TimeUnit.SECONDS));
            String err = JackWorld.read(errors);
            assertEquals(0, process.exitValue(), out + err);
            return new String[] {out, err};
        } finally {
            errors.delete();
        }
    }

    @Test
    void listShowsTheOtherClientsPorts() throws Exception {
        String list = tool("list");
        assertTrue(Pattern.compile("(?m)^in +Sequencer:out +Sequencer +Sequencer:out$").matcher(list).find(), list);
        assertTrue(
                Pattern.compile("(?m)^out +midi-monitor:input +midi-monitor +midi-monitor:input$").matcher(list).find(),
                list);
        assertTrue(list.contains("Bus 1"), list);
        // The layer's own JACK ports are not devices.
        assertTrue(!list.contains("tessmidi:"), list);
        // With a server there, nothing says that JACK's ports are missing.
        assertFalse(list.contains("no JACK ports"), list);
    }

    /** monitor NAME | head -3: the monitor ends once its reader has gone, saying nothing more. */
    @Test
    void monitorEndsOnceTheReaderOfItsPipeGoes() throws Exception {
        File errors = File.createTempFile("tessmidi-monitor", ".err");
        Process monitor = world.jvm("-jar", JackWorld.providerJar().toString(), "monitor", "Sequencer:out")
                                  .redirectError(errors)
                                  .start();
        try {
            BufferedReader reader =
                    new BufferedReader(new InputStreamReader(monitor.getInputStream(), StandardCharsets.UTF_8));
            for (int i = 0; i < 3; i++) assertNotNull(reader.readLine(), JackWorld.read(errors));
            reader.close();
            assertTrue(monitor.waitFor(30, TimeUnit.SECONDS), "the monitor still runs: " + JackWorld.read(errors));
            assertEquals(1, monitor.exitValue(), JackWorld.read(errors));
            List<String> said = JackWorld.read(errors).lines().collect(java.util.stream.Collectors.toList());
            assertEquals(1, said.size(), said.toString());
            assertTrue(said.get(0).startsWith("monitoring \"Sequencer:out\""), said.toString());
        } finally {
            JackWorld.stop(monitor);
            errors.delete();
        }
    }

    /** Asked for help, monitor --virtual says what it does and makes no port called "--help". */
    @Test
    void monitorVirtualHelpPublishesNoPort() throws Exception {
        String[] run = toolRun("monitor", "--virtual", "--help");
        assertTrue(run[0].startsWith("usage: java -jar tessmidi.jar monitor NAME"), run[0] + run[1]);
        assertEquals("", run[1]);
        assertFalse(world.ports().stream().anyMatch(p -> p.contains("--help")), world.ports().toString());
    }

    /** The note-ons of a recorded file, with their ticks. */
    private static List<MidiEvent> noteOnsOf(File file) throws Exception {
        Sequence take = MidiSystem.getSequence(file);
        assertEquals(Sequence.PPQ, take.getDivisionType());
        assertEquals(480, take.getResolution());
        List<MidiEvent> ons = new ArrayList<>();
        for (Track track : take.getTracks()) {
            for (int i = 0; i < track.size(); i++) {
                if (track.get(i).getMessage() instanceof ShortMessage) {
                    ShortMessage message = (ShortMessage) track.get(i).getMessage();
                    if (message.getCommand() == ShortMessage.NOTE_ON && message.getData2() > 0) ons.add(track.get(i));
                }
            }
        }
        return ons;
    }

    /**
     * record for three seconds from jack_midiseq, which plays C4 every 0.1 s: the file has those
     * notes 96 ticks apart (0.1 s at 480 ticks a quarter note and 120 beats a minute).
     */
    @Test
    void recordWritesTheSequencersNotesAtTheirTimes() throws Exception {
        File file = File.createTempFile("tessmidi-record", ".mid");
        try {
            String[] run = toolRun("record", "Sequencer:out", file.getPath(), "--seconds", "3");
            assertTrue(run[0].startsWith("recorded "), run[0] + run[1]);
            List<MidiEvent> ons = noteOnsOf(file);
            assertTrue(ons.size() >= 20 && ons.size() <= 32, ons.size() + " notes; " + run[0]);
            List<Long> gaps = new ArrayList<>();
            for (int i = 1; i < ons.size(); i++) {
                assertEquals(60, ((ShortMessage) ons.get(i).getMessage()).getData1());
                gaps.add(ons.get(i).getTick() - ons.get(i - 1).getTick());
            }
            List<Long> sorted = new ArrayList<>(gaps);
            sorted.sort(null);
            long median = sorted.get(sorted.size() / 2);
            assertTrue(median >= 86 && median <= 106, "median gap " + median + " ticks: " + gaps);
        } finally {
            file.delete();
        }
    }

    /** Ctrl-C ends a recording with a whole file, and a line that says what it holds. */
    @Test
    void recordEndsWithAWholeFileOnCtrlC() throws Exception {
        File file = File.createTempFile("tessmidi-record", ".mid");
        File errors = File.createTempFile("tessmidi-record", ".err");
        Process record =
                world.jvm("-jar", JackWorld.providerJar().toString(), "record", "Sequencer:out", file.getPath())
                        .redirectError(errors)
                        .start();
        try {
            assertTrue(JackWorld.waitUntil(() -> JackWorld.read(errors).contains("recording"), JackWorld.WAIT_MILLIS),
                    JackWorld.read(errors));
            Thread.sleep(1500);
            assertEquals(0, world.jackCommand("kill", "-INT", Long.toString(record.pid())));
            String out = new String(record.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            assertTrue(record.waitFor(30, TimeUnit.SECONDS), "record did not end on SIGINT");
            assertTrue(out.startsWith("recorded "), out + JackWorld.read(errors));
            int notes = noteOnsOf(file).size();
            assertTrue(notes >= 8, notes + " notes; " + out);
        } finally {
            JackWorld.stop(record);
            file.delete();
            errors.delete();
        }
    }

    /** Runs {@code java -jar tessmidi.jar ARGS}, which must fail; returns its standard error. */
    private static String toolFailure(String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of("-jar", JackWorld.providerJar().toString()));
        command.addAll(List.of(args));
        Process process =
                world.jvm(command.toArray(new String[0])).redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
        String err = new String(process.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(process.waitFor(60, TimeUnit.SECONDS));
        assertTrue(process.exitValue() != 0, err);
        return err;
    }

    @Test
    void monitorShowsTheSequencersNotesAsTheyPlay() throws Exception {
        // Named as the user asks; the JACK client of a program otherwise takes its main class's name.
        Process monitor = world.jvm("-Dtessmidi.client.name=Note Watcher", "-jar", JackWorld.providerJar().toString(),
                                       "monitor", "Sequencer:out")
                                  .redirectError(ProcessBuilder.Redirect.DISCARD)
                                  .start();
        List<String> lines = new ArrayList<>();
        try (BufferedReader reader =
                        new BufferedReader(new InputStreamReader(monitor.getInputStream(), StandardCharsets.UTF_8))) {
            long deadline = System.currentTimeMillis() + JackWorld.WAIT_MILLIS;
            int ons = 0;
            int offs = 0;
            String line;
            while ((ons < 3 || offs < 3) && System.currentTimeMillis() < deadline
                    && (line = reader.readLine()) != null) {
                lines.add(line);
                if (line.contains("note-on") && line.contains("C4")) ons++;
                if (line.contains("note-off") && line.contains("C4")) offs++;
            }
            assertTrue(ons >= 3 && offs >= 3, String.join("\n", lines));
            assertEquals(List.of("Note Watcher:~in_1"), world.connections("Sequencer:out"));
        } finally {
            JackWorld.stop(monitor);
        }
    }

    @Test
    void sendReachesMidiDumpByteForByte() throws Exception {
        String before = JackWorld.read(dumpOutput);
        tool("send", "midi-monitor:input", "90", "3C", "64", "803C00", "B0077F", "C005", "F07E7F0601F7");
        List<String> expected = List.of("90 3c 64", "80 3c 00", "b0 07 7f", "c0 05", "f0 7e 7f 06 01 f7");
        assertTrue(JackWorld.waitUntil(
                () -> dumpedSince(dumpOutput, before).size() >= expected.size(), JackWorld.WAIT_MILLIS));
        assertEquals(expected, dumpedSince(dumpOutput, before));
    }

    @Test
    void everySendReachesMidiDumpThoughTheToolExitsAtOnce() throws Exception {
        int delivered = 0;
        StringBuilder failures = new StringBuilder();
        for (int run = 0; run < 20; run++) {
            String before = JackWorld.read(dumpOutput);
            String err = toolRun("send", "midi-monitor:input", "90", "3C", "64", "80", "3C", "00")[1];
            // What went out reaches the dump's output a few cycles after the exit, later on a
            // loaded machine.
            JackWorld.waitUntil(() -> dumpedSince(dumpOutput, before).size() >= 2, JackWorld.WAIT_MILLIS);
            List<String> got = dumpedSince(dumpOutput, before);
            if (got.equals(List.of("90 3c 64", "80 3c 00"))) {
                delivered++;
            } else {
                failures.append("run ")
                        .append(run + 1)
                        .append(": dumped ")
                        .append(got)
                        .append(", tool said: ")
                        .append(err.isEmpty() ? "nothing" : err.strip())
                        .append('\n');
            }
        }
        assertEquals(20, delivered, failures.toString());
    }

    @Test
    void devicesAreFoundByNameOrDescriptionAndAnAmbiguousNameListsTheCandidates() throws Exception {
        // PipeWire 0.3's jack_property sets nothing.
        Assumptions.assumeFalse(JackWorld.PIPEWIRE);
        String key = "http://jackaudio.org/metadata/pretty-name";
        try {
            assertEquals(0, world.jackCommand("jack_property", "-s", "--port", "Sequencer:out", key, "Twin"));
            assertEquals(0, world.jackCommand("jack_property", "-s", "--port", "Quiet:out", key, "Twin"));
            assertTrue(JackWorld.waitUntil(() -> {
                try {
                    return Pattern.compile("(?m)^in +Twin +Sequencer +Sequencer:out$").matcher(tool("list")).find();
                } catch (Exception e) {
                    return false;
                }
            }, JackWorld.WAIT_MILLIS));
            String err = toolFailure("monitor", "Twin");
            assertTrue(err.contains("2 MIDI inputs are called \"Twin\"") && err.contains("Sequencer:out")
                            && err.contains("Quiet:out"),
                    err);
            // By its description (JACK's full name) it is found all the same.
            Process monitor = world.jvm("-jar", JackWorld.providerJar().toString(), "monitor", "Sequencer:out")
                                      .redirectError(ProcessBuilder.Redirect.DISCARD)
                                      .start();
            try (BufferedReader reader = new BufferedReader(
                         new InputStreamReader(monitor.getInputStream(), StandardCharsets.UTF_8))) {
                String line = reader.readLine();
                assertTrue(line != null && line.contains("C4"), String.valueOf(line));
            } finally {
                JackWorld.stop(monitor);
            }
        } finally {
            world.jackCommand("jack_property", "-d", "--port", "Sequencer:out", key);
            world.jackCommand("jack_property", "-d", "--port", "Quiet:out", key);
        }
    }

    /** The events jack_midi_dump printed, as their hex bytes ("  0: 90 3c 40 note on ..."). */
    /** The events in the dump's output {@code file} since it read {@code before}. */
    static List<String> dumpedSince(File file, String before) {
        return dumped(JackWorld.read(file).substring(before.length()));
    }

    static List<String> dumped(String text) {
        List<String> events = new ArrayList<>();
        Matcher matcher = Pattern.compile("(?m)^\\s*\\d+:((?: [0-9a-f]{2})+)").matcher(text);
        while (matcher.find()) events.add(matcher.group(1).trim());
        return events;
    }

    /** Ctrl-C in the middle of a song: every note that was on gets its note-off, every channel All Notes Off. */
    @Test
    void interruptedPlayLeavesNoNoteSounding() throws Exception {
        String before = JackWorld.read(dumpOutput);
        Process play = world.jvm("-jar", JackWorld.providerJar().toString(), "play", SONG, "midi-monitor:input")
                               .redirectError(ProcessBuilder.Redirect.DISCARD)
                               .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                               .start();
        try {
            assertTrue(JackWorld.waitUntil(() -> noteOns(dumpedSince(dumpOutput, before)) >= 40, JackWorld.WAIT_MILLIS),
                    "the song never reached the dump");
            assertEquals(0, world.jackCommand("kill", "-INT", Long.toString(play.pid())));
            assertTrue(play.waitFor(30, TimeUnit.SECONDS), "play did not end on SIGINT");
        } finally {
            JackWorld.stop(play);
        }
        // What the dump got last may still be on its way to its file: wait for the last All Notes Off.
        JackWorld.waitUntil(() -> silenced(dumpedSince(dumpOutput, before)), JackWorld.WAIT_MILLIS);
        Set<String> sounding = new TreeSet<>();
        Set<Integer> used = new TreeSet<>();
        Set<Integer> allNotesOff = new TreeSet<>();
        for (String event : dumpedSince(dumpOutput, before)) {
            String[] bytes = event.split(" ");
            int status = Integer.parseInt(bytes[0], 16);
            if (status >= 0xF0 || bytes.length < 2) continue;
            int channel = status & 0x0F;
            used.add(channel);
            String note = channel + ":" + bytes[1];
            boolean on = (status & 0xF0) == 0x90 && bytes.length == 3 && Integer.parseInt(bytes[2], 16) > 0;
            boolean off = (status & 0xF0) == 0x80 || (status & 0xF0) == 0x90 && !on;
            if (on) sounding.add(note);
            else if (off) sounding.remove(note);
            else if ((status & 0xF0) == 0xB0 && bytes[1].equals("7b")) allNotesOff.add(channel);
        }
        assertTrue(used.size() > 1, used.toString());
        assertEquals(Set.of(), sounding, "notes left sounding");
        assertEquals(used, allNotesOff, "channels without All Notes Off");
    }

    /** Whether every channel that had a channel message got All Notes Off after it. */
    private static boolean silenced(List<String> events) {
        Set<Character> waiting = new TreeSet<>();
        for (String event : events) {
            if (event.length() < 2 || event.charAt(0) < '8' || event.charAt(0) == 'f') continue;
            if (event.startsWith("b") && event.startsWith(" 7b", 2)) waiting.remove(event.charAt(1));
            else waiting.add(event.charAt(1));
        }
        return !events.isEmpty() && waiting.isEmpty();
    }

    private static long noteOns(List<String> events) {
        return events.stream().filter(e -> e.startsWith("9") && !e.endsWith(" 00")).count();
    }

    /** An Info whose port is gone is refused as the JDK's providers refuse what is not theirs. */
    @Test
    void getDeviceRefusesAnEndpointThatVanished() throws Exception {
        Process source = world.startClient("Vanish:out", null, "jack_midiseq", "Vanish", "48000", "0", "60", "2400");
        Process child = world.jvm("-cp", JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(),
                                     VanishingEndpoint.class.getName(), "Vanish:out")
                                .redirectError(ProcessBuilder.Redirect.DISCARD)
                                .start();
        try (BufferedReader out =
                        new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
                OutputStream in = child.getOutputStream()) {
            assertEquals("listed, supported: true", out.readLine());
            JackWorld.stop(source);
            in.write('\n');
            in.flush();
            assertEquals("gone, supported: false", out.readLine());
            assertEquals("getDevice: MidiDevice Vanish:out not supported by this provider", out.readLine());
            assertEquals("device kept its Info: true", out.readLine());
            assertTrue(child.waitFor(30, TimeUnit.SECONDS));
            assertEquals(0, child.exitValue());
        } finally {
            JackWorld.stop(child);
        }
    }

    @Test
    void sysexOfAnySizeGoesJavaToJackToJavaWhole() throws Exception {
        Process loop = world.jvm("-cp", JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(),
                                    SysexLoop.class.getName(), "Quiet:out", "midisine:midi_in", "1024", "32768",
                                    "262144", "1048576")
                               .redirectError(ProcessBuilder.Redirect.DISCARD)
                               .start();
        String out = new String(loop.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(loop.waitFor(120, TimeUnit.SECONDS));
        assertEquals("ok 1024\nok 32768\nok 262144\nok 1048576\n", out);
        assertEquals(0, loop.exitValue(), out);
    }

    /** Each start of a JACK program brings a new source; the port index of one that is gone comes back. */
    @Test
    void aJvmFollowsAJackProgramRestartedAHundredTimes() throws Exception {
        Process restarts = world.jvm("-Dtessmidi.bus=true", "-cp",
                                        JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(),
                                        RestartedSources.class.getName(), "100")
                                   .redirectError(ProcessBuilder.Redirect.DISCARD)
                                   .start();
        String out = new String(restarts.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(restarts.waitFor(240, TimeUnit.SECONDS));
        assertEquals("opened 100\nbus opened\n", out);
        assertEquals(0, restarts.exitValue(), out);
    }
}
