package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.util.Arrays;
import java.util.Collections;
import java.util.stream.Stream;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.SysexMessage;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tessmidi.tool.MessageText;
import tessmidi.tool.Tool;

/** The command-line tool, run as users run it: java -jar tessmidi.jar COMMAND. */
class ToolTest {
    private static ChildJvm tool(String... arguments) throws Exception {
        String[] command = new String[arguments.length + 2];
        command[0] = "-jar";
        command[1] = ChildJvm.providerJar().toString();
        System.arraycopy(arguments, 0, command, 2, arguments.length);
        return ChildJvm.run(Collections.emptyList(), command);
    }

    static Stream<Arguments> wrongCommandLines() {
        return Stream.of(
                Arguments.of((Object) new String[] {}),
                Arguments.of((Object) new String[] {"frobnicate"}),
                Arguments.of((Object) new String[] {"list", "extra"}),
                Arguments.of((Object) new String[] {"send", "Bus 1"}),
                Arguments.of((Object) new String[] {"send", "Bus 1", "9G"}),
                Arguments.of((Object) new String[] {"send", "Bus 1", "90", "3C"}),
                Arguments.of((Object) new String[] {"send", "No Such Device", "90", "3C", "64"}),
                Arguments.of((Object) new String[] {"monitor", "No Such Device"}),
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
        ChildJvm run = tool("demo", "--tempo", "16",
                "/usr/share/games/openttd/baseset/openmsx/coconut_run2.mid");
        assertEquals(0, run.exitStatus, run.toString());
        String row = run.stdout.lines().filter(l -> l.startsWith("coconut_run2.mid")).findFirst().orElse("");
        String[] columns = row.trim().split(" +");
        // file, length, "s", sent, received, mismatched, p50, "us", p99, "us"
        assertEquals(10, columns.length, run.toString());
        assertTrue(Integer.parseInt(columns[3]) > 1800, run.toString());
        assertEquals(columns[3], columns[4], run.toString());
        assertEquals("0", columns[5], run.toString());
        assertTrue(run.stdout.contains("Every event arrived intact and in order."), run.toString());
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
        return Stream.of(
                Arguments.of(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100), "note-on ch 1 C4 vel 100"),
                Arguments.of(new ShortMessage(ShortMessage.NOTE_OFF, 15, 69, 0), "note-off ch 16 A4 vel 0"),
                Arguments.of(new ShortMessage(ShortMessage.NOTE_ON, 9, 0, 1), "note-on ch 10 C-1 vel 1"),
                Arguments.of(new ShortMessage(ShortMessage.CONTROL_CHANGE, 1, 7, 90), "control-change ch 2 cc 7 value 90"),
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
