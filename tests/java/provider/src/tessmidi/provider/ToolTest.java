package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarFile;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import javax.sound.midi.MetaMessage;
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
import org.junit.jupiter.params.provider.ValueSource;
import tessmidi.support.ChildJvm;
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

    /** A mistyped name gets the closest names, and a name of the other direction says so, in the one line. */
    static Stream<Arguments> mistypedNames() {
        return Stream.of(Arguments.of(new String[] {"send", "Bus1", "90", "3C", "64"},
                                 "no MIDI output called \"Bus1\"; did you mean \"Bus 1\"?"),
                Arguments.of(
                        new String[] {"monitor", "bus 1"}, "no MIDI input called \"bus 1\"; did you mean \"Bus 1\"?"),
                Arguments.of(new String[] {"record", "Bsu 1", "out.mid"}, "did you mean \"Bus 1\"?"),
                Arguments.of(
                        new String[] {"play", "/usr/share/games/openttd/baseset/openmsx/coconut_run2.mid", "gervil"},
                        "did you mean \"Gervill\"?"),
                Arguments.of(new String[] {"monitor", "Gervill"}, "\"Gervill\" is a MIDI output"),
                Arguments.of(new String[] {"lsit"}, "unknown command \"lsit\"; did you mean \"list\"?"),
                Arguments.of(new String[] {"help", "recrod"}, "did you mean \"record\"?"));
    }

    @ParameterizedTest
    @MethodSource("mistypedNames")
    void aMistypedNameGetsTheClosestNames(String[] arguments, String expected) throws Exception {
        String[] run = inThisJvm(arguments);
        assertEquals("2", run[0], run[1] + run[2]);
        assertEquals(1, run[2].split("\n").length, run[2]);
        assertTrue(run[2].contains(expected), run[2]);
    }

    /** Names that nothing resembles get no suggestion. */
    @Test
    void aNameLikeNoneGetsNoSuggestion() throws Exception {
        ChildJvm run = tool("monitor", "Quite Unlike Anything");
        assertEquals(2, run.exitStatus, run.toString());
        assertFalse(run.stderr.contains("did you mean"), run.toString());
    }

    static Stream<String> commands() {
        return Stream.of("list", "watch", "monitor", "record", "send", "thru", "play", "demo", "help", "--version");
    }

    /** The tool run in this JVM, its output captured: {status, stdout, stderr}. It must end within the wait. */
    private static String[] inThisJvm(String... arguments) throws Exception {
        ByteArrayOutputStream printed = new ByteArrayOutputStream();
        ByteArrayOutputStream said = new ByteArrayOutputStream();
        PrintStream original = System.out;
        PrintStream originalErr = System.err;
        int[] status = {-1};
        Thread run = new Thread(() -> status[0] = Tool.run(arguments), "tool under test");
        run.setDaemon(true);
        System.setOut(new PrintStream(printed, true, "UTF-8"));
        System.setErr(new PrintStream(said, true, "UTF-8"));
        try {
            run.start();
            run.join(Bus.WAIT_MILLIS);
        } finally {
            System.setOut(original);
            System.setErr(originalErr);
        }
        if (run.isAlive()) {
            run.interrupt();
            throw new AssertionError(Arrays.toString(arguments) + " did not end: " + printed.toString("UTF-8"));
        }
        return new String[] {Integer.toString(status[0]), printed.toString("UTF-8"), said.toString("UTF-8")};
    }

    /**
     * help COMMAND and COMMAND --help print the same usage and carry nothing out, whatever else the
     * command line holds: monitor --virtual --help makes no port (it would run until interrupted).
     */
    @ParameterizedTest
    @MethodSource("commands")
    void helpSaysWhatACommandDoesAndCarriesNothingOut(String command) throws Exception {
        String[] help = inThisJvm("help", command);
        assertEquals("0", help[0], help[1] + help[2]);
        assertEquals("", help[2]);
        assertTrue(help[1].startsWith("usage: java -jar tessmidi.jar " + command), help[1]);
        assertTrue(help[1].lines().count() >= 3, help[1]);
        if (command.equals("help")) return;
        for (String[] line : new String[][] {{command, "--help"}, {command, "-h"}, {command, "--virtual", "--help"},
                     {command, Bus.NAME, "--help"}, {command, Bus.NAME, "out.mid", "-h"}}) {
            String[] asked = inThisJvm(line);
            assertEquals("0", asked[0], Arrays.toString(line) + asked[1] + asked[2]);
            assertEquals(help[1], asked[1], Arrays.toString(line));
            assertEquals("", asked[2], Arrays.toString(line));
        }
    }

    /** As users run it, in a JVM of its own. */
    @Test
    void monitorVirtualHelpPrintsTheUsageAndEnds() throws Exception {
        ChildJvm run = tool("monitor", "--virtual", "--help");
        assertEquals(0, run.exitStatus, run.toString());
        assertEquals("", run.stderr, run.toString());
        assertTrue(run.stdout.startsWith("usage: java -jar tessmidi.jar monitor NAME\n"), run.toString());
    }

    @Test
    void helpListsEveryCommand() throws Exception {
        ChildJvm run = tool("help");
        assertEquals(0, run.exitStatus, run.toString());
        for (String command : commands().collect(Collectors.toList())) {
            assertTrue(run.stdout.lines().anyMatch(l
                               -> l.startsWith("  " + command + " ") || l.equals("  " + command)
                                       || l.startsWith("  " + command + "  ")),
                    command + "\n" + run);
        }
        assertEquals(run.stdout, tool("--help").stdout);
    }

    /**
     * With no JACK server (under a name of the test's own) the list says so under it, and so it does
     * for the ALSA sequencer where this machine has none: each in one line that says what to do.
     */
    @Test
    void listSaysWhyASystemsDevicesAreMissing() throws Exception {
        String server = "tessmidi-no-server-" + ProcessHandle.current().pid();
        ChildJvm run = tool(Map.of("JACK_DEFAULT_SERVER", server, "PIPEWIRE_REMOTE", server), "list");
        assertEquals(0, run.exitStatus, run.toString());
        assertEquals("", run.stderr, run.toString());
        List<String> lines = run.stdout.lines().collect(Collectors.toList());
        int blank = lines.indexOf("");
        assertTrue(blank > 0 && lines.subList(0, blank).stream().anyMatch(l -> l.contains("Bus 1")), run.toString());
        List<String> reasons = lines.subList(blank + 1, lines.size());
        assertTrue(reasons.contains("no JACK ports: no JACK server \"" + server
                           + "\" answered (start one, such as jackd or PipeWire; its ports show as soon as it runs)"),
                run.toString());
        if (!Files.exists(Path.of("/dev/snd/seq"))) {
            assertTrue(reasons.contains("no ALSA sequencer ports: there is no /dev/snd/seq (load the kernel module "
                               + "snd-seq: sudo modprobe snd-seq)"),
                    run.toString());
        }
        assertEquals(Files.exists(Path.of("/dev/snd/seq")) ? 1 : 2, reasons.size(), run.toString());
    }

    /**
     * A program of its own hears it through java.util.logging at INFO, once, though it lists
     * devices again and again while the backend keeps asking for a server.
     */
    @Test
    void aBackendThatStepsAsideSaysWhyOnceAtInfo() throws Exception {
        String server = "tessmidi-no-server-" + ProcessHandle.current().pid();
        ChildJvm child = ChildJvm.run(Map.of("JACK_DEFAULT_SERVER", server, "PIPEWIRE_REMOTE", server),
                List.of("-cp", ChildJvm.providerJar() + File.pathSeparator + ChildJvm.testJar()),
                ListingChild.class.getName(), "4");
        assertEquals(0, child.exitStatus, child.toString());
        assertEquals(1,
                child.stderr.split("INFO: tessmidi jack: no JACK ports: no JACK server \"" + server + "\"", -1).length
                        - 1,
                child.toString());
        // Logged before the first listing returned.
        assertTrue(child.stdout.startsWith("reasons before the first list returned: "), child.toString());
        assertFalse(child.stdout.startsWith("reasons before the first list returned: 0"), child.toString());
    }

    /** The command line in a shell, for what a shell does to standard output (closing it, /dev/full). */
    private static ChildJvm toolInShell(String redirection, String... arguments) throws Exception {
        StringBuilder line = new StringBuilder("exec \"$0\" -jar \"$1\"");
        for (int i = 0; i < arguments.length; i++) line.append(" \"$").append(i + 2).append('"');
        line.append(' ').append(redirection);
        List<String> command = new java.util.ArrayList<>(List.of("-c", line.toString(),
                new File(System.getProperty("java.home"), "bin/java").getPath(), ChildJvm.providerJar().toString()));
        command.addAll(Arrays.asList(arguments));
        return ChildJvm.runProgram("sh", command.toArray(new String[0]));
    }

    static Stream<Arguments> unwritableOutputs() {
        // Output that fails at once (list, help), and output that fails after the command's work (send).
        List<String[]> commandLines = List.of(new String[] {"list"}, new String[] {"help", "monitor"},
                new String[] {"send", Bus.NAME, "90", "3C", "64"});
        return Stream.of(">&-", ">/dev/full")
                .flatMap(redirection -> commandLines.stream().map(args -> Arguments.of(redirection, args)));
    }

    /** A closed or full standard output ends a command with status 1 and one line that says so. */
    @ParameterizedTest(name = "{1} {0}")
    @MethodSource("unwritableOutputs")
    void anUnwritableStandardOutputFailsTheCommandInOneLine(String redirection, String[] arguments) throws Exception {
        ChildJvm run = toolInShell(redirection, arguments);
        assertEquals(1, run.exitStatus, run.toString());
        assertEquals(1, run.stderr.split("\n").length, run.toString());
        assertTrue(run.stderr.startsWith("tessmidi: cannot write to standard output: "), run.toString());
    }

    /**
     * Commands that print only when something happens end soon after the reader of their pipe goes,
     * though they have nothing more to print, with status 1 and nothing more on standard error than
     * the line they began with.
     */
    @ParameterizedTest
    @ValueSource(strings = {"watch", "monitor --virtual Piped", "demo --tempo 2"})
    void aCommandWhosePipeLosesItsReaderEnds(String commandLine) throws Exception {
        List<String> command =
                new java.util.ArrayList<>(List.of(new File(System.getProperty("java.home"), "bin/java").getPath(),
                        "-jar", ChildJvm.providerJar().toString()));
        command.addAll(Arrays.asList(commandLine.split(" ")));
        File errors = File.createTempFile("tessmidi-pipe", ".err");
        ProcessBuilder builder = new ProcessBuilder(command).redirectError(errors);
        builder.environment().remove("TESSMIDI_BUS");
        Process process = builder.start();
        try {
            BufferedReader out =
                    new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
            String first = out.readLine();
            assertNotNull(first, "nothing printed");
            out.close();  // as head -1 does
            assertTrue(process.waitFor(30, TimeUnit.SECONDS), commandLine + " still runs after its reader went away");
            String stderr = Files.readString(errors.toPath());
            assertEquals(1, process.exitValue(), stderr);
            assertTrue(stderr.lines().allMatch(l -> l.startsWith("watching") || l.startsWith("monitoring")), stderr);
            assertTrue(stderr.lines().count() <= 1, stderr);
        } finally {
            process.destroyForcibly();
            errors.delete();
        }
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
                Arguments.of(new String[] {"record", Bus.NAME, "/nonexistent/take.mid", "--seconds", "1"},
                        "cannot write /nonexistent/take.mid", "No such file or directory"),
                Arguments.of(new String[] {"record", Bus.NAME, folder, "--seconds", "1"}, folder, "folder"),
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
        // While it plays it says where it is, every few seconds.
        assertTrue(
                lines.subList(start + 1, end)
                        .stream()
                        .anyMatch(l
                                -> l.matches(
                                        " +coconut_run2\\.mid at +\\d+\\.\\d s of 68\\.\\d s: +\\d+ events sent, +\\d+ received")),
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

    /**
     * record, on the bus of this JVM (the bus is the process's own): notes sent at known moments
     * come back out of the file, read by MidiSystem, at those moments, with the SysEx as it was and
     * the clock left out and counted.
     */
    @Test
    void recordWritesAStandardMidiFileOfWhatArrivesAtItsTime(@TempDir Path work) throws Exception {
        File file = work.resolve("take.mid").toFile();
        ByteArrayOutputStream printed = new ByteArrayOutputStream();
        ByteArrayOutputStream said = new ByteArrayOutputStream();
        PrintStream original = System.out;
        PrintStream originalErr = System.err;
        System.setOut(new PrintStream(printed, true, "UTF-8"));
        System.setErr(new PrintStream(said, true, "UTF-8"));
        int[] status = {-1};
        Thread recorder = new Thread(
                ()
                        -> status[0] = Tool.run(new String[] {"record", Bus.NAME, file.getPath(), "--seconds", "3"}),
                "record under test");
        recorder.setDaemon(true);
        MidiDevice output = Bus.output();
        output.open();
        int notes = 8;
        long[] sentAt = new long[notes];
        byte[] sysex = {(byte) 0xF0, 0x7E, 0x7F, 0x09, 0x01, (byte) 0xF7};
        long startedAt;
        try {
            startedAt = System.nanoTime();
            recorder.start();
            long deadline = System.currentTimeMillis() + Bus.WAIT_MILLIS;
            while (!said.toString("UTF-8").contains("recording") && System.currentTimeMillis() < deadline) {
                Thread.sleep(5);
            }
            Receiver toBus = output.getReceiver();
            for (int i = 0; i < notes; i++) {
                sentAt[i] = System.nanoTime();
                toBus.send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60 + i, 100), -1);
                Thread.sleep(60);
                toBus.send(new ShortMessage(ShortMessage.NOTE_OFF, 0, 60 + i, 0), -1);
                Thread.sleep(90);
            }
            toBus.send(new SysexMessage(sysex, sysex.length), -1);
            toBus.send(new ShortMessage(ShortMessage.TIMING_CLOCK), -1);
            recorder.join(Bus.WAIT_MILLIS);
        } finally {
            System.setOut(original);
            System.setErr(originalErr);
            output.close();
        }
        String report = printed.toString("UTF-8") + said.toString("UTF-8");
        assertEquals(0, status[0], report);
        assertTrue(printed.toString("UTF-8").startsWith("recorded " + (2 * notes + 1) + " events, "), report);
        assertTrue(
                printed.toString("UTF-8").contains("; 1 system message (clock, active sensing, ...) left out"), report);

        Sequence take = MidiSystem.getSequence(file);
        assertEquals(Sequence.PPQ, take.getDivisionType(), report);
        assertEquals(480, take.getResolution(), report);
        assertEquals(1, take.getTracks().length, report);
        Track track = take.getTracks()[0];
        List<MidiEvent> ons = new java.util.ArrayList<>();
        boolean tempoOf120 = false;
        byte[] sysexRead = null;
        for (int i = 0; i < track.size(); i++) {
            MidiEvent event = track.get(i);
            if (event.getMessage() instanceof MetaMessage && ((MetaMessage) event.getMessage()).getType() == 0x51) {
                byte[] tempo = ((MetaMessage) event.getMessage()).getData();
                tempoOf120 = ((tempo[0] & 0xFF) << 16 | (tempo[1] & 0xFF) << 8 | (tempo[2] & 0xFF)) == 500_000;
            } else if (event.getMessage() instanceof SysexMessage) {
                sysexRead = event.getMessage().getMessage();
            } else if (event.getMessage() instanceof ShortMessage) {
                ShortMessage message = (ShortMessage) event.getMessage();
                assertNotEquals(ShortMessage.TIMING_CLOCK, message.getStatus(), report);
                if (message.getCommand() == ShortMessage.NOTE_ON) ons.add(event);
            }
        }
        assertTrue(tempoOf120, report);
        assertTrue(Arrays.equals(sysex, sysexRead), Arrays.toString(sysexRead));
        assertEquals(notes, ons.size(), report);
        for (int i = 0; i < notes; i++) {
            assertEquals(60 + i, ((ShortMessage) ons.get(i).getMessage()).getData1(), report);
            // 960 ticks a second; each note within 50 ms of when it was sent, counted from the first.
            double expected = (sentAt[i] - sentAt[0]) / 1e9 * 960;
            long got = ons.get(i).getTick() - ons.get(0).getTick();
            assertTrue(Math.abs(got - expected) <= 48, "note " + i + ": tick " + got + ", expected " + expected);
        }
        // The first note came some way into the recording, and the track ends where the recording did.
        assertTrue(ons.get(0).getTick() <= (sentAt[0] - startedAt) / 1e9 * 960 + 48, report);
        double seconds = take.getMicrosecondLength() / 1e6;
        assertTrue(seconds >= 2.9 && seconds < 6, seconds + " s\n" + report);
    }

    @ParameterizedTest
    @ValueSource(strings = {"record", "record Bus 1", "record Bus 1 a.mid b.mid", "record Bus 1 a.mid --seconds",
                         "record Bus 1 a.mid --seconds 0", "record Bus 1 a.mid --seconds soon",
                         "record Bus 1 a.mid --tempo 2"})
    void
    recordRefusesWrongArgumentsInOneLine(String commandLine) throws Exception {
        String[] arguments = commandLine.replace("Bus 1", "Bus_1").split(" ");
        for (int i = 0; i < arguments.length; i++) arguments[i] = arguments[i].replace("Bus_1", Bus.NAME);
        String[] run = inThisJvm(arguments);
        assertEquals("2", run[0], run[1] + run[2]);
        assertEquals(1, run[2].split("\n").length, run[2]);
        assertEquals("", run[1], run[1]);
    }
}
