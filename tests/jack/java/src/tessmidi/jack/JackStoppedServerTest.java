package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * A program with a virtual source whose JACK server stops answering (SIGSTOP) after the source
 * was given a note: closing the port, and ending the program with it still open, each wait for
 * the server within one bound for all their waits together (about 2 s, where each wait used to
 * take its own), and say once how many MIDI bytes did not go.
 */
class JackStoppedServerTest {
    private static final JackWorld world = new JackWorld("-stopped");
    /** About 2 s in all, with room for the JVM's own exit on a loaded machine. */
    private static final long CLOSE_BOUND_MILLIS = 3_000;

    @BeforeAll
    static void startJack() throws Exception {
        world.startServer();
    }

    @AfterEach
    void resume() throws Exception {
        world.resumeServer();
        // The server drops the ports of the program that ended while it was stopped before it takes
        // new clients again.
        JackWorld.waitUntil(() -> world.ports().stream().noneMatch(p -> p.contains("Stalled")), JackWorld.WAIT_MILLIS);
    }

    @AfterAll
    static void stopJack() throws Exception {
        world.close();
    }

    /** A virtual source that sent one note, then one more after the server was stopped. */
    private static ChildJvm stalledSource() throws Exception {
        ChildJvm source = ChildJvm.running(world, VirtualSourceChild.class, "Stalled Out");
        source.jackName();
        assertNotNull(source.await(l -> l.equals("ready")), String.join("\n", source.all));
        source.tell("90 3c 64");
        assertNotNull(source.await(l -> l.equals("sent")), source.errors());
        Thread.sleep(200);  // the next cycles take it
        world.pauseServer();
        source.tell("80 3c 00");
        assertNotNull(source.await(l -> l.equals("sent")), source.errors());
        return source;
    }

    private static long millisSince(long nanos) {
        return (System.nanoTime() - nanos) / 1_000_000;
    }

    @Test
    void closingAVirtualSourceWaitsOnceAndSaysWhatWasNotSent() throws Exception {
        try (ChildJvm source = stalledSource()) {
            long closing = System.nanoTime();
            source.tell("close");
            assertNotNull(source.await(l -> l.equals("closed")), source.errors());
            long closeMillis = millisSince(closing);
            assertTrue(source.process.waitFor(30, TimeUnit.SECONDS));
            long totalMillis = millisSince(closing);
            System.out.printf("stopped server: close() took %d ms, close and exit %d ms%n", closeMillis, totalMillis);
            assertTrue(closeMillis < CLOSE_BOUND_MILLIS, closeMillis + " ms\n" + source.errors());
            assertTrue(totalMillis < CLOSE_BOUND_MILLIS + 500, totalMillis + " ms\n" + source.errors());
            assertEquals(1, source.errorLines(" not sent"), source.errors());
            assertEquals(1, source.errorLines("tessmidi jack: 3 bytes for "), source.errors());
        }
    }

    @Test
    void exitingWithTheVirtualSourceOpenWaitsOnceAndSaysWhatWasNotSent() throws Exception {
        try (ChildJvm source = stalledSource()) {
            long exiting = System.nanoTime();
            source.tell("exit");
            assertTrue(source.process.waitFor(30, TimeUnit.SECONDS));
            long exitMillis = millisSince(exiting);
            System.out.printf("stopped server: System.exit took %d ms%n", exitMillis);
            assertTrue(exitMillis < CLOSE_BOUND_MILLIS, exitMillis + " ms\n" + source.errors());
            assertEquals(1, source.errorLines(" not sent"), source.errors());
            assertEquals(1, source.errorLines("tessmidi jack: 3 bytes for "), source.errors());
        }
    }
}
