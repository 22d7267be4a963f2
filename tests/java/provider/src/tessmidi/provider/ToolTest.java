package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.jar.JarFile;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiEvent;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;
import javax.sound.midi.Sequence;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.SysexMessage;
import javax.sound.midi.Track;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tessmidi.support.ChildJvm;
import tessmidi.tool.MessageText;
import tessmidi.tool.Tool;

/** The command-line tool, run as users run it: java -jar tessmidi.jar COMMAND. */
class ToolTest {
    private static ChildJvm tool(String... arguments) throws Exception {
        return tool(Collections.emptyMap(), arguments);
    }

    /** The tool as users run it; it lists the bus by itself, without being asked. */
    private static ChildJvm tool(Map<String, String> environment, String... arguments) throws Exception {
        String[] command = new String[arguments.length + 2];
        command[0] = "-jar";
        command[1] = ChildJvm.providerJar().toString();
        System.arraycopy(arguments, 0, command, 2, arguments.length);
        return ChildJvm.run(environment, Collections.emptyList(), command);
    }

    static Stream<Arguments> wrongCommandLines() {
        return Stream.of(Arguments.of((Object) new String[] {}), Arguments.of((Object) new String[] {"frobnicate"}),
                Arguments.of((Object) new String[] {"list", "extra"}),
                Arguments.of((Object) new String[] {"send", "Bus 1"}),
                Arguments.of((Object) new String[] {"send", "Bus 1", "9G"}),
                Arguments.of((Object) new String[] {"send", "Bus 1", "90", "3C"}),
                Arguments.of((Object) new String[] {"send", "No Such Device", "90", "3C", "64"}),
                Arguments.of((Object) new String[] {"monitor", "No Such Device"}),
                Arguments.of((Object) new String[] {"monitor", "--virtual", "Java In", "extra"}),
                Arguments.of((Object) new String[] {"watch", "extra"}),
                Arguments.of((Object) new String[] {"thru", "Bus 1"}),
                Arguments.of((Object) new String[] {"thru", "No Such Device", "Bus 1"}),
                Arguments.of((Object) new String[] {"thru", "Bus 1", "No Such Device"}),
                Arguments.of((Object) new String[] {"play", "/nonexistent/song.mid", "Bus 1"}),
                Arguments.of((Object) new String[] {"demo", "--tempo", "fast"}));
    }

    @ParameterizedTest
    @MethodSource("wrongCommandLines")
    void wrongArgumentsGiveOneLineAndAFailingStatus(String[] arguments) throws Exception {
        ChildJvm run = tool(arguments);
        assertNotEquals(0, run.exitStatus, run.toString());
        assertTrue(run.stderr.startsWith("tessmidi: "), run.toString());
        assertEquals(1, run.stderr.split("\n").length, run.toString());
        assertEquals("", run.stdout, run.toString());
    }

    /** Files of every kind that is not a MIDI file, made once for the cases below. */
    @TempDir static Path files;

    private static String file(String name, byte... content) throws Exception {
        Path path = files.resolve(name);
        if (!Files.exists(path)) Files.write(path, content);
        return path.toString();
    }

    static Stream<Arguments> failures() throws Exception {
        String empty = file("empty.mid");
        String cutShort = file("cut-short.mid", Bus.bytes('M', 'T', 'h', 'd', 0, 0, 0, 6));
        String notMidi = file("notes.mid", "not a MIDI file at all\n".getBytes(StandardCharsets.US_ASCII));
        String folder = files.toString();
        String song = "/usr/share/games/openttd/baseset/openmsx/coconut_run2.mid";
        return Stream.of(Arguments.of(new String[] {"play", empty, Bus.NAME}, empty, "empty"),
                Arguments.of(new String[] {"play", cutShort, Bus.NAME}, cutShort, "ends too early"),
                Arguments.of(new String[] {"play", notMidi, Bus.NAME}, notMidi, "not a standard MIDI file"),
                Arguments.of(new String[] {"play", folder, Bus.NAME}, folder, "folder"),
                Arguments.of(new String[] {"play", "/nonexistent/song.mid", Bus.NAME}, "/nonexistent/song.mid",
                        "no such file"),
                Arguments.of(new String[] {"demo", empty}, empty, "empty"),
                Arguments.of(new String[] {"play", song, "No Such Device"}, "\"No Such Device\"", "no MIDI output"),
                Arguments.of(new String[] {"send", "No Such Device", "90", "3C", "64"}, "\"No Such Device\"",
                        "no MIDI output"),
                // the synthesizer, on a machine whose default sound card is missing
                Arguments.of(new String[] {"send", "Gervill", "90", "3C", "64"}, "\"Gervill\"", "no audio output"),
                Arguments.of(new String[] {"play", song, "Gervill"}, "\"Gervill\"", "no audio output"),
                Arguments.of(new String[] {"demo", "--tempo", "0"}, "--tempo", "above 0"),
                Arguments.of(new String[] {"demo", "--tempo", "101"}, "--tempo", "up to 100"));
    }

    @ParameterizedTest
    @MethodSource("failures")
    void eachFailureIsOneLineThatNamesWhatFailedAndWhy(String[] arguments, String what, String why, @TempDir Path home)
            throws Exception {
        if (Arrays.asList(arguments).contains("Gervill")) {
            // The synthesizer fails for want of audio output: ALSA's default PCM names a card that
            // does not exist. Where sound cards exist the JDK finds one of them instead.
            assumeFalse(hasSoundCards(), "this machine has sound cards");
        }
        Files.writeString(home.resolve(".asoundrc"), "pcm.!default { type hw card 99 }\n");
        ChildJvm run = tool(Map.of("HOME", home.toString()), arguments);
        assertNotEquals(0, run.exitStatus, run.toString());
        assertEquals(1, run.stderr.split("\n").length, run.toString());
        assertTrue(run.stderr.startsWith("tessmidi: "), run.toString());
        assertTrue(run.stderr.contains(what) && run.stderr.contains(why), run.toString());
        assertFalse(run.stderr.contains("null") || run.stderr.contains("Exception"), run.toString());
        assertEquals("", run.stdout, run.toString());
    }

    /** The provider's warning that its library did not load explains the failure, on the same line. */
    @Test
    void withoutItsLibraryTheToolStillFailsInOneLine(@TempDir Path work) throws Exception {
        Path jar = ChildJvm.jarWithoutLibrary(work);
        ChildJvm run =
                ChildJvm.run(Collections.emptyList(), "-jar", jar.toString(), "send", Bus.NAME, "90", "3C", "64");
        assertNotEquals(0, run.exitStatus, run.toString());
        assertEquals(1, run.stderr.split("\n").length, run.toString());
        assertTrue(run.stderr.startsWith("tessmidi: no MIDI output called \"Bus 1\""), run.toString());
        assertTrue(run.stderr.contains("cannot load the native library"), run.toString());

        ChildJvm version = ChildJvm.run(Collections.emptyList(), "-jar", jar.toString(), "--version");
        assertEquals(0, version.exitStatus, version.toString());
        assertTrue(version.stdout.contains(", native code not loaded (cannot load the native library"),
                version.toString());
        assertEquals("", version.stderr, version.toString());
    }

    private static boolean hasSoundCards() throws Exception {
        Path cards = Path.of("/proc/asound/cards");
        return Files.exists(cards) && !Files.readString(cards).contains("no soundcards");
    }

    @Test
    void versionGivesTheJarsAndTheNativeCodesVersions() throws Exception {
        ChildJvm run = tool("--version");
        assertEquals(0, run.exitStatus, run.toString());
        String jarVersion;
        try (JarFile jar = new JarFile(ChildJvm.providerJar().toFile())) {
            jarVersion = jar.getManifest().getMainAttributes().getValue("Implementation-Version");
        }
        assertNotNull(jarVersion, "the jar's manifest names no Implementation-Version");
        assertEquals("tessmidi " + jarVersion + ", native code 20204\n", run.stdout, run.toString());
    }

    /** Standard output is a file here, as in a log: plain lines, no carriage returns. */
    @Test
    void playWritesPlainLinesWhenOutputIsNoTerminal() throws Exception {
        Sequence song = new Sequence(Sequence.PPQ, 480);
        Track track = song.createTrack();
        for (int i = 0; i < 8; i++) {
            track.add(new MidiEvent(new ShortMessage(ShortMessage.NOTE_ON, 0, 60 + i, 90), i * 120L));
            track.add(new MidiEvent(new ShortMessage(ShortMessage.NOTE_OFF, 0, 60 + i, 0), i * 120L + 100));
        }
        File file = files.resolve("short.mid").toFile();
        MidiSystem.write(song, 0, file);
        ChildJvm run = tool("play", file.getPath(), Bus.NAME);
        assertEquals(0, run.exitStatus, run.toString());
        assertFalse(run.stdout.contains("\r"), run.toString());
        List<String> lines = run.stdout.lines().collect(Collectors.toList());
        assertTrue(lines.get(0).matches("playing short\\.mid to \"Bus 1\": 0\\.\\d s of 1\\.0 s"), run.toString());
        assertEquals("played short.mid to \"Bus 1\": 1.0 s", lines.get(lines.size() - 1), run.toString());
    }

    @Test
    void listShowsTheBusAsInputAndOutput() throws Exception {
        ChildJvm run = tool("list");
        assertEquals(0, run.exitStatus, run.toString());
        assertTrue(run.stdout.lines().anyMatch(l -> l.matches("in +Bus 1 +Velkor +Virtual MIDI Bus")), run.toString());
        assertTrue(run.stdout.lines().anyMatch(l -> l.matches("out +Bus 1 +Velkor +Virtual MIDI Bus")), run.toString());
    }

    @Test
    void sendTakesSeveralMessagesAndRunningStatus() throws Exception {
        ChildJvm run = tool("send", "Bus 1", "90", "3C64", "3E64", "F0", "7E7F0901F7");
        assertEquals(0, run.exitStatus, run.toString());
        assertEquals("sent 3 messages to \"Bus 1\"\n", run.stdout, run.toString());
    }

    @Test
    void demoPlaysAFileThroughTheBusWithNothingLost() throws Exception {
        ChildJvm run = tool("demo", "--tempo", "16", "/usr/share/games/openttd/baseset/openmsx/coconut_run2.mid");
        assertEquals(0, run.exitStatus, run.toString());
        String row = run.stdout.lines().filter(l -> l.startsWith("coconut_run2.mid")).findFirst().orElse("");
        String[] columns = row.trim().split(" +");
        // file, length, "s", sent, received, mismatched, p50, "us", p99, "us"
        assertEquals(10, columns.length, run.toString());
        assertTrue(Integer.parseInt(columns[3]) > 1800, run.toString());
        assertEquals(columns[3], columns[4], run.toString());
        assertEquals("0", columns[5], run.toString());
        assertTrue(run.stdout.contains("Every event arrived intact and in order."), run.toString());
        // a line as the song starts and one as it ends, before the table
        List<String> lines = run.stdout.lines().collect(Collectors.toList());
        int start = lines.indexOf(
                lines.stream().filter(l -> l.startsWith("playing coconut_run2.mid: ")).findFirst().orElse("missing"));
        int end = lines.indexOf(
                lines.stream().filter(l -> l.startsWith("played coconut_run2.mid: ")).findFirst().orElse("missing"));
        assertTrue(start >= 0 && end > start && end < lines.indexOf(row), run.toString());
        assertTrue(lines.get(end).contains(columns[3] + " events sent, " + columns[4] + " received, 0 mismatched"),
                run.toString());
    }

    /** The monitor runs until interrupted, so it runs here on a thread of its own, printing into a buffer. */
    @Test
    void monitorPrintsEachIncomingMessageDecodedWithItsTime() throws Exception {
        ByteArrayOutputStream printed = new ByteArrayOutputStream();
        PrintStream original = System.out;
        PrintStream originalErr = System.err;
        System.setOut(new PrintStream(printed, true, "UTF-8"));
        System.setErr(new PrintStream(new ByteArrayOutputStream(), true, "UTF-8"));
        Thread monitor = new Thread(() -> Tool.run(new String[] {"monitor", Bus.NAME}), "monitor under test");
        monitor.setDaemon(true);
        MidiDevice output = Bus.output();
        output.open();
        try {
            monitor.start();
            Receiver toBus = output.getReceiver();
            String expected = "note-on ch 1 C4 vel 100";
            long deadline = System.currentTimeMillis() + Bus.WAIT_MILLIS;
            // The monitor opens its device at some point after the thread starts: send until it shows.
            while (!printed.toString("UTF-8").contains(expected) && System.currentTimeMillis() < deadline) {
                toBus.send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100), -1);
                Thread.sleep(20);
            }
            String line = printed.toString("UTF-8").split("\n")[0];
            assertTrue(line.matches(" *[0-9]+\\.[0-9]{6}  " + expected), line);
        } finally {
            monitor.interrupt();  // the monitor closes its device when interrupted
            monitor.join(Bus.WAIT_MILLIS);
            System.setOut(original);
            System.setErr(originalErr);
            output.close();
        }
    }

    static Stream<Arguments> decodedMessages() throws Exception {
        return Stream.of(Arguments.of(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100), "note-on ch 1 C4 vel 100"),
                Arguments.of(new ShortMessage(ShortMessage.NOTE_OFF, 15, 69, 0), "note-off ch 16 A4 vel 0"),
                Arguments.of(new ShortMessage(ShortMessage.NOTE_ON, 9, 0, 1), "note-on ch 10 C-1 vel 1"),
                Arguments.of(
                        new ShortMessage(ShortMessage.CONTROL_CHANGE, 1, 7, 90), "control-change ch 2 cc 7 value 90"),
                Arguments.of(new ShortMessage(ShortMessage.PROGRAM_CHANGE, 2, 5, 0), "program-change ch 3 program 5"),
                Arguments.of(new ShortMessage(ShortMessage.PITCH_BEND, 0, 0, 64), "pitch-bend ch 1 0"),
                Arguments.of(new ShortMessage(ShortMessage.PITCH_BEND, 0, 127, 127), "pitch-bend ch 1 8191"),
                Arguments.of(new ShortMessage(ShortMessage.TIMING_CLOCK), "clock"),
                Arguments.of(new ShortMessage(ShortMessage.SONG_POSITION_POINTER, 1, 1), "song-position 129"),
                Arguments.of(new SysexMessage(new byte[] {(byte) 0xF0, 0x7E, 0x7F, 0x09, 0x01, (byte) 0xF7}, 6),
                        "sysex 6 bytes F0 7E 7F 09 01 F7"));
    }

    @ParameterizedTest
    @MethodSource("decodedMessages")
    void monitorDecodesMessages(javax.sound.midi.MidiMessage message, String text) {
        assertEquals(text, MessageText.of(message));
    }

    @Test
    void longSysexIsShortenedInTheMonitor() throws Exception {
        byte[] wire = RoundTripTest.sysex(100, 0);
        String text = MessageText.of(new SysexMessage(wire, wire.length));
        assertTrue(text.startsWith("sysex 100 bytes F0 "), text);
        assertTrue(text.endsWith(" ..."), text);
        assertEquals(Arrays.asList("sysex", "100", "bytes"), Arrays.asList(text.split(" ")).subList(0, 3));
    }
}
