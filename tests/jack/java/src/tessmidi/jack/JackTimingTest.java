package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import javax.sound.midi.MidiEvent;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Sequence;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.Track;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.RegisterExtension;

/**
 * Time stamps against a JACK server and a C peer that plays at known frames or records the frame
 * of each event: the JDK's Sequencer records a file played by the peer at the file's ticks, and
 * notes sent ahead with time stamps reach the peer at the frames of their times. At 48 kHz, 480
 * ticks a quarter and 120 bpm one tick is 50 frames.
 *
 * <p>Where each event really was is the time of its frame as the peer reads it in the cycle that
 * carried it (jack_frames_to_time): the test server's dummy driver, without real-time scheduling
 * on a loaded machine, runs cycles late now and then and so moves its frames against the clock by
 * milliseconds. The times are compared with those, after one offset for the whole run (the median
 * difference), which stands for the distance between the two programs' zero times.
 */
class JackTimingTest {
    @RegisterExtension static final JackWorld world = new JackWorld();
    /** From Debian's openttd-openmsx. */
    private static final File SONG = new File("/usr/share/games/openttd/baseset/openmsx/5432gone_redfarn.mid");
    private static final int FRAMES_PER_TICK = 50;
    private static final long SONG_TICKS = 480 * 2 * 12;  // the first 12 s
    private static final double MICROS_PER_TICK = 500_000.0 / 480;

    /** The deviation of each value from the median of all. */
    private static double[] fromMedian(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        double median = sorted[sorted.length / 2];
        double[] deviations = new double[values.length];
        for (int i = 0; i < values.length; i++) deviations[i] = values[i] - median;
        return deviations;
    }

    private static String figures(double[] deviations, double unit, String name) {
        double[] sorted = new double[deviations.length];
        for (int i = 0; i < sorted.length; i++) sorted[i] = Math.abs(deviations[i]) / unit;
        Arrays.sort(sorted);
        return String.format("%s p50 %.2f, p99 %.2f, max %.2f", name, sorted[sorted.length / 2],
                sorted[(int) Math.min(sorted.length - 1, Math.ceil(sorted.length * 0.99) - 1)],
                sorted[sorted.length - 1]);
    }

    /** The peers' and children's standard error goes to the test's own. */
    private static final ProcessBuilder.Redirect ERRORS_TO_OURS = ProcessBuilder.Redirect.INHERIT;

    private ProcessBuilder peer(String... arguments) {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("tessmidi.test.timedPeer"));
        command.addAll(Arrays.asList(arguments));
        try {
            return world.jvm().command(command);
        } catch (Exception e) {
            throw new AssertionError(e);
        }
    }

    private ProcessBuilder child(String... arguments) throws Exception {
        List<String> command = new ArrayList<>(Arrays.asList("-cp",
                JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(), TimingChild.class.getName()));
        command.addAll(Arrays.asList(arguments));
        return world.jvm(command.toArray(new String[0]));
    }

    /** The notes of the song's first seconds: tick at 480 a quarter, and bytes as hex. */
    private static List<long[]> songNotes(List<String> hex) throws Exception {
        Sequence song = MidiSystem.getSequence(SONG);
        List<long[]> notes = new ArrayList<>();
        List<Object[]> all = new ArrayList<>();
        for (Track track : song.getTracks()) {
            for (int i = 0; i < track.size(); i++) {
                MidiEvent event = track.get(i);
                if (!(event.getMessage() instanceof ShortMessage)) continue;
                ShortMessage message = (ShortMessage) event.getMessage();
                int command = message.getCommand();
                if (command != ShortMessage.NOTE_ON && command != ShortMessage.NOTE_OFF) continue;
                long tick = Math.round(event.getTick() * 480.0 / song.getResolution());
                if (tick > SONG_TICKS) continue;
                all.add(new Object[] {tick,
                        String.format("%02x%02x%02x", message.getStatus(), message.getData1(), message.getData2())});
            }
        }
        all.sort((a, b) -> Long.compare((Long) a[0], (Long) b[0]));
        for (Object[] note : all) {
            notes.add(new long[] {(Long) note[0]});
            hex.add((String) note[1]);
        }
        return notes;
    }

    @Test
    void theSequencerRecordsAFilePlayedFromAJackPeerAtItsTicks() throws Exception {
        assertTrue(SONG.isFile(), SONG + " is missing (Debian package openttd-openmsx)");
        List<String> hex = new ArrayList<>();
        List<long[]> notes = songNotes(hex);
        assertTrue(notes.size() > 100, "the song's first seconds have notes: " + notes.size());
        try (Running player = new Running(peer("play", "filepeer", "1000"), ERRORS_TO_OURS)) {
            // It reads the whole list before it joins the server.
            for (int i = 0; i < notes.size(); i++) player.say(notes.get(i)[0] * FRAMES_PER_TICK + " " + hex.get(i));
            player.in.close();
            assertNotNull(player.until("ready"));
            assertTrue(JackWorld.waitUntil(() -> world.ports().contains("filepeer:out"), 10_000));
            try (Running recorder = new Running(child("record", "filepeer:out"), ERRORS_TO_OURS)) {
                assertNotNull(recorder.until("ready"), "the recording JVM came up");
                List<String> playing = player.until("done");
                assertNotNull(playing, "the peer played the file");
                List<Long> playedMicros = new ArrayList<>();
                for (String line : playing) {
                    if (line.startsWith("played ")) playedMicros.add(Long.parseLong(line.split(" ")[2]));
                }
                assertEquals(notes.size(), playedMicros.size(), "the peer played every note");
                recorder.say("stop");
                List<String> lines = recorder.until("end");
                assertNotNull(lines, "the recording came back");
                List<String> recorded = lines.subList(0, lines.size() - 1);
                assertEquals(notes.size(), recorded.size(), "every note was recorded");
                double[] againstPlayed = new double[notes.size()];
                double[] againstFile = new double[notes.size()];
                for (int i = 0; i < notes.size(); i++) {
                    String[] fields = recorded.get(i).split(" ");
                    assertEquals(hex.get(i), fields[1], "note " + i);
                    long tick = Long.parseLong(fields[0]);
                    againstPlayed[i] = tick - playedMicros.get(i) / MICROS_PER_TICK;
                    againstFile[i] = tick - notes.get(i)[0];
                }
                double[] errors = fromMedian(againstPlayed);
                System.out.println("recorded " + notes.size()
                        + " notes: " + figures(errors, 1, "ticks from where the peer played them") + "; "
                        + figures(fromMedian(againstFile), 1, "ticks from the file's"));
                // A recorded tick is the time stamp cut down to a whole tick: less than one below it.
                for (int i = 0; i < notes.size(); i++) {
                    assertTrue(Math.abs(errors[i]) <= 1, "note " + i + " recorded " + errors[i] + " ticks off");
                }
            }
        }
    }

    /** The JACK clock's time of each note-on that the recording peer printed, once COUNT came. */
    private static List<Long> recordedNoteOns(Running recorder, int count) throws Exception {
        recorder.say("");
        recorder.in.close();
        List<Long> micros = new ArrayList<>();
        long deadline = System.currentTimeMillis() + JackWorld.WAIT_MILLIS;
        while (micros.size() < count && System.currentTimeMillis() < deadline) {
            String line = recorder.lines.poll(100, TimeUnit.MILLISECONDS);
            if (line != null && line.split(" ").length == 3 && line.split(" ")[1].startsWith("90")) {
                micros.add(Long.parseLong(line.split(" ")[2]));
            }
        }
        assertEquals(count, micros.size(), "every note arrived");
        return micros;
    }

    /** Notes asked for 10 ms apart came each within two frames of its time. */
    private static void assertAtTheirTimes(List<Long> micros, String what) {
        int count = micros.size();
        double[] fromAsked = new double[count];
        for (int k = 0; k < count; k++) fromAsked[k] = micros.get(k) - 10_000.0 * k;
        double[] errors = fromMedian(fromAsked);
        double microsPerFrame = 1e6 / 48_000;
        System.out.println(what + ": " + figures(errors, microsPerFrame, "frames from the asked time"));
        for (int k = 0; k < count; k++) {
            assertTrue(Math.abs(errors[k]) <= 2 * microsPerFrame + 1, "note " + k + " " + errors[k] + " µs off");
        }
    }

    @Test
    void notesSentAheadReachThePeerAtTheFramesOfTheirTimes() throws Exception {
        int count = 100;
        try (Running recorder = new Running(peer("record", "recorder"), ERRORS_TO_OURS)) {
            assertNotNull(recorder.until("ready"));
            assertTrue(JackWorld.waitUntil(() -> world.ports().contains("recorder:in"), 10_000));
            try (Running sender = new Running(
                         child("send", "recorder:in", Integer.toString(count), "10", "200"), ERRORS_TO_OURS)) {
                assertNotNull(sender.until("sent"), "the sending JVM sent its notes");
            }
            assertAtTheirTimes(recordedNoteOns(recorder, count), "scheduled notes");
        }
    }

    /** Connects the JACK port of the child's virtual source, once it is "ready", to the peer's input. */
    private void connectVirtualSource(Running sender, String peerInput) throws Exception {
        List<String> lines = sender.until("ready");
        assertNotNull(lines, "the sending JVM opened its virtual source");
        String port = null;
        for (String line : lines)
            if (line.startsWith("published as JACK port ")) port = line.substring("published as JACK port ".length());
        assertNotNull(port, "published in JACK: " + lines);
        assertEquals(0, world.jackCommand("jack_connect", port, peerInput));
        String connected = port;
        assertTrue(JackWorld.waitUntil(() -> world.connections(connected).contains(peerInput), JackWorld.WAIT_MILLIS));
    }

    @Test
    void notesSentAheadThroughAVirtualSourceReachAPeerConnectedToItAtTheFramesOfTheirTimes() throws Exception {
        int count = 100;
        try (Running recorder = new Running(peer("record", "vrecorder"), ERRORS_TO_OURS)) {
            assertNotNull(recorder.until("ready"));
            assertTrue(JackWorld.waitUntil(() -> world.ports().contains("vrecorder:in"), 10_000));
            try (Running sender = new Running(
                         child("virtual", "Timed Out", Integer.toString(count), "10", "200"), ERRORS_TO_OURS)) {
                connectVirtualSource(sender, "vrecorder:in");
                sender.say("go");
                assertNotNull(sender.until("sent"), "the sending JVM sent its notes");
            }
            assertAtTheirTimes(recordedNoteOns(recorder, count), "notes scheduled through a virtual source");
        }
    }

    /**
     * A note still scheduled when its virtual source closes goes out at once rather than never (a
     * note-off that never came would leave its note sounding), and one line says so.
     */
    @Test
    void aVirtualSourceThatClosesSendsWhatIsStillScheduledAtOnceAndSaysSo() throws Exception {
        try (Running recorder = new Running(peer("record", "crecorder"), ERRORS_TO_OURS)) {
            assertNotNull(recorder.until("ready"));
            assertTrue(JackWorld.waitUntil(() -> world.ports().contains("crecorder:in"), 10_000));
            try (Running sender = new Running(child("close-early", "Closing Out", "4000"), ERRORS_TO_OURS)) {
                connectVirtualSource(sender, "crecorder:in");
                long asked = System.nanoTime();
                sender.say("go");
                List<String> logged = sender.until("closed");
                assertNotNull(logged, "the sending JVM closed its virtual source");
                String note = null;
                while (note == null && System.nanoTime() - asked < 3_000_000_000L) {
                    String line = recorder.lines.poll(100, TimeUnit.MILLISECONDS);
                    if (line != null && line.split(" ").length == 3 && line.split(" ")[1].equals("903c64")) note = line;
                }
                assertNotNull(note, "the note came at the close, long before its time 4 s later");
                // Said while the port drains, or soon after.
                String said = " 1 MIDI events sent for a later time went out at once";
                for (List<String> seen; logged.stream().noneMatch(l -> l.startsWith("log ") && l.contains(said))
                        && (seen = sender.until("log ")) != null;)
                    logged.addAll(seen);
                assertTrue(logged.stream().anyMatch(l -> l.startsWith("log ") && l.contains(said)),
                        "the layer said so: " + logged);
                sender.say("exit");
            }
        }
    }
}
