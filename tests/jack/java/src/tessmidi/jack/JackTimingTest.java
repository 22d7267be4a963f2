package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import javax.sound.midi.MidiEvent;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Sequence;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.Track;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Time stamps against a JACK server and a C peer that plays at known frames or records the frame
 * of each event: the JDK's Sequencer records a file played by the peer at the file's ticks, and
 * notes sent ahead with time stamps reach the peer at the frames of their times. At 48 kHz, 480
 * ticks a quarter and 120 bpm one tick is 50 frames.
 */
class JackTimingTest {
    private static final JackWorld world = new JackWorld();
    /** From Debian's openttd-openmsx. */
    private static final File SONG = new File("/usr/share/games/openttd/baseset/openmsx/5432gone_redfarn.mid");
    private static final int FRAMES_PER_TICK = 50;
    private static final long SONG_TICKS = 480 * 2 * 12;  // the first 12 s

    @BeforeAll
    static void startJack() throws Exception {
        world.startServer();
    }

    @AfterAll
    static void stopJack() throws Exception {
        world.close();
    }

    /** A process whose standard output is read line by line as it comes. */
    private static final class Running implements AutoCloseable {
        final Process process;
        final BlockingQueue<String> lines = new LinkedBlockingQueue<>();
        final Writer in;

        Running(ProcessBuilder builder) throws Exception {
            process = builder.redirectError(ProcessBuilder.Redirect.INHERIT).start();
            in = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
            Thread reader = new Thread(() -> {
                try (BufferedReader out = new BufferedReader(
                             new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
                    for (String line; (line = out.readLine()) != null;) lines.add(line);
                } catch (Exception e) {
                    // ended
                }
            }, "child output");
            reader.setDaemon(true);
            reader.start();
        }

        /** Lines up to and including the first that starts with {@code wanted}; null if none came in time. */
        List<String> until(String wanted) throws InterruptedException {
            List<String> seen = new ArrayList<>();
            long deadline = System.currentTimeMillis() + JackWorld.WAIT_MILLIS;
            while (System.currentTimeMillis() < deadline) {
                String line = lines.poll(deadline - System.currentTimeMillis(), TimeUnit.MILLISECONDS);
                if (line == null) break;
                seen.add(line);
                if (line.startsWith(wanted)) return seen;
            }
            return null;
        }

        void say(String line) throws Exception {
            in.write(line + "\n");
            in.flush();
        }

        @Override
        public void close() throws Exception {
            JackWorld.stop(process);
        }
    }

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
        List<String> command = new ArrayList<>(Arrays.asList(
                "-cp", JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(), TimingChild.class.getName()));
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
                all.add(new Object[] {tick, String.format("%02x%02x%02x", message.getStatus(), message.getData1(),
                                                    message.getData2())});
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
        try (Running player = new Running(peer("play", "filepeer", "1000"))) {
            // It reads the whole list before it joins the server.
            for (int i = 0; i < notes.size(); i++) player.say(notes.get(i)[0] * FRAMES_PER_TICK + " " + hex.get(i));
            player.in.close();
            assertNotNull(player.until("ready"));
            assertTrue(JackWorld.waitUntil(() -> world.ports().contains("filepeer:out"), 10_000));
            try (Running recorder = new Running(child("record", "filepeer:out"))) {
                assertNotNull(recorder.until("ready"), "the recording JVM came up");
                assertNotNull(player.until("done"), "the peer played the file");
                recorder.say("stop");
                List<String> lines = recorder.until("end");
                assertNotNull(lines, "the recording came back");
                List<String> recorded = lines.subList(0, lines.size() - 1);
                assertEquals(notes.size(), recorded.size(), "every note was recorded");
                // The recording starts at the device's open, the song at the peer's start: one
                // offset between the two, the median of the differences, which also keeps
                // the rounding of both ends to whole ticks from counting twice.
                long[] offsets = new long[notes.size()];
                for (int i = 0; i < notes.size(); i++) {
                    String[] fields = recorded.get(i).split(" ");
                    assertEquals(hex.get(i), fields[1], "note " + i);
                    offsets[i] = Long.parseLong(fields[0]) - notes.get(i)[0];
                }
                long[] sorted = offsets.clone();
                Arrays.sort(sorted);
                long offset = sorted[sorted.length / 2];
                long worst = 0;
                for (int i = 0; i < notes.size(); i++) {
                    long error = offsets[i] - offset;
                    worst = Math.max(worst, Math.abs(error));
                    assertTrue(Math.abs(error) <= 1, "note " + i + " recorded " + error + " ticks off");
                }
                System.out.println("recorded " + notes.size() + " notes; the worst " + worst + " tick(s) off");
            }
        }
    }

    @Test
    void notesSentAheadReachThePeerAtTheFramesOfTheirTimes() throws Exception {
        int count = 100;
        try (Running recorder = new Running(peer("record", "recorder"))) {
            assertNotNull(recorder.until("ready"));
            assertTrue(JackWorld.waitUntil(() -> world.ports().contains("recorder:in"), 10_000));
            try (Running sender = new Running(child("send", "recorder:in", Integer.toString(count), "10", "200"))) {
                assertNotNull(sender.until("sent"), "the sending JVM sent its notes");
            }
            recorder.say("");
            recorder.in.close();
            List<Long> frames = new ArrayList<>();
            long deadline = System.currentTimeMillis() + JackWorld.WAIT_MILLIS;
            while (frames.size() < count && System.currentTimeMillis() < deadline) {
                String line = recorder.lines.poll(100, TimeUnit.MILLISECONDS);
                if (line != null && line.contains(" 90")) frames.add(Long.parseLong(line.split(" ")[0]));
            }
            assertEquals(count, frames.size(), "every note arrived");
            long[] errors = new long[count];
            for (int k = 0; k < count; k++) errors[k] = Math.abs((frames.get(k) - frames.get(0)) - 480L * k);
            long[] sorted = errors.clone();
            Arrays.sort(sorted);
            System.out.println("scheduled notes: error from the asked frame p50 " + sorted[count / 2] + ", max "
                    + sorted[count - 1] + " frames");
            // 4 ms: the test server's dummy driver, without real-time scheduling on a
            // loaded machine, lets its frames drift from the clock by a millisecond or two
            // now and then; on a quiet one the notes land within 4 frames.
            for (int k = 0; k < count; k++) assertTrue(errors[k] <= 192, "note " + k + " off by " + errors[k] + " frames");
        }
    }
}
