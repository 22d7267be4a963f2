package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.ShortMessage;
import org.junit.jupiter.api.Test;

/**
 * Idle means idle: with an input device open and nothing arriving, no thread of the provider's
 * (named "tessmidi ...", but for the device watcher that a program asks for) wakes more than about
 * once a second. Wakes are counted as the kernel
 * counts them, in each thread's voluntary context switches: every sleep that ends is one.
 */
class IdleWakesTest {
    private static final long WINDOW_MILLIS = 3000;
    /** A thread that wakes once a second may show one more at the window's edges. */
    private static final long MOST_WAKES = WINDOW_MILLIS / 1000 + 1;

    /** Voluntary context switches of every thread of ours now, by thread id; name in {@code names}. */
    private static Map<String, Long> wakesOfOurThreads(Map<String, String> names) throws IOException {
        Map<String, Long> wakes = new HashMap<>();
        try (DirectoryStream<Path> tasks = Files.newDirectoryStream(Paths.get("/proc/self/task"))) {
            for (Path task : tasks) {
                String name;
                List<String> status;
                try {
                    name = new String(Files.readAllBytes(task.resolve("comm")), StandardCharsets.UTF_8).trim();
                    status = Files.readAllLines(task.resolve("status"), StandardCharsets.UTF_8);
                } catch (IOException ended) {
                    continue;  // the thread ended meanwhile
                }
                // The device watcher, which a program starts by asking for it (an earlier test
                // did), lists the devices once a second by design.
                if (!name.startsWith("tessmidi") || name.startsWith("tessmidi watch")) continue;
                for (String line : status) {
                    if (line.startsWith("voluntary_ctxt_switches:")) {
                        String id = task.getFileName().toString();
                        wakes.put(id, Long.parseLong(line.substring(line.indexOf(':') + 1).trim()));
                        names.put(id, name);
                    }
                }
            }
        }
        return wakes;
    }

    @Test
    void withAnInputOpenAndNothingArrivingNoThreadOfOursWakesMoreThanOnceASecond() throws Exception {
        try (Bus.Loop loop = new Bus.Loop()) {
            // One message through first, so that every thread on the way has run.
            loop.toBus().send(new ShortMessage(ShortMessage.NOTE_ON, 1, 64, 90), -1);
            List<MidiMessage> got = loop.collector.await(1);
            assertEquals(1, got.size(), "the note came back");
            assertArrayEquals(Bus.bytes(0x91, 64, 90), got.get(0).getMessage());
            Thread.sleep(500);  // the notification thread's follow-ups after the open end within 200 ms

            Map<String, String> names = new HashMap<>();
            Map<String, Long> before = wakesOfOurThreads(names);
            assertTrue(names.containsValue("tessmidi input"), "the input thread is found among " + names.values());
            Thread.sleep(WINDOW_MILLIS);
            Map<String, Long> after = wakesOfOurThreads(names);
            StringBuilder busy = new StringBuilder();
            for (Map.Entry<String, Long> thread : after.entrySet()) {
                Long was = before.get(thread.getKey());
                if (was == null) continue;  // started during the window
                long woke = thread.getValue() - was;
                if (woke > MOST_WAKES) {
                    busy.append(' ').append(names.get(thread.getKey())).append(": ").append(woke);
                }
            }
            assertEquals("", busy.toString(),
                    "threads that woke more than " + MOST_WAKES + " times in " + WINDOW_MILLIS + " ms");
        }
    }
}
