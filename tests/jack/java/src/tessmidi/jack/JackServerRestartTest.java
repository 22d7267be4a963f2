package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.RegisterExtension;

/**
 * Programs that only publish virtual ports, and never list devices, while their JACK server is
 * killed (SIGKILL) and started again: the ports come back by themselves under the names they
 * had, MIDI flows through them again, and each program says so in one line, and in one more
 * line what its virtual source was given in between and did not send.
 */
// While the programs join, the tests start no JACK client: they start the
// server without asking it whether it runs, and wait for each program's own
// line that it joined rather than listing the server's ports. jackd2's
// libjack keeps one table per process of the clients' semaphores, by reference
// number. A client that comes and goes (a jack_lsp) just as one of ours joins
// can leave its entry in that table for the number that our new client gets.
// Our client's process thread then waits on the departed client's semaphore
// (seen with gdb: its futex is in a deleted shared-memory file, while the one
// the server posts stays at 1) and never runs a cycle: an asynchronous jackd
// reports it "not finished" in every cycle, and a synchronous one waits for it
// in every cycle. That is libjack's fault, not the programs'.
class JackServerRestartTest {
    @RegisterExtension static final JackWorld world = new JackWorld("-restart");
    private static final String JOINED_AGAIN = "tessmidi jack: joined the JACK server again as ";

    /** Whether each program said that it joined the server again, within the tests' wait. */
    private static boolean joinedAgain(Running... programs) throws InterruptedException {
        for (Running program : programs) {
            if (!said(program, JOINED_AGAIN)) return false;
        }
        return true;
    }

    private static boolean said(Running program, String line) throws InterruptedException {
        return JackWorld.waitUntil(() -> program.errorLines(line) > 0, JackWorld.WAIT_MILLIS);
    }

    /**
     * Has the source send one note after another until jack_midi_dump shows one, and checks that
     * what it shows is that note. jackd2 lists a new connection a few cycles before it carries
     * events, so a single note sent as soon as the connection is listed may go to nobody.
     */
    private static void sendUntilDumped(Running source, File dump) throws Exception {
        long deadline = System.currentTimeMillis() + JackWorld.WAIT_MILLIS;
        while (JackToolTest.dumped(JackWorld.read(dump)).isEmpty() && System.currentTimeMillis() < deadline) {
            source.say("90 3c 64");
            Thread.sleep(100);
        }
        List<String> dumped = JackToolTest.dumped(JackWorld.read(dump));
        assertFalse(dumped.isEmpty(), JackWorld.read(dump) + "\n" + source.errors());
        for (String event : dumped) assertEquals("90 3c 64", event, JackWorld.read(dump));
    }

    @Test
    void virtualPortsComeBackWithTheServerAndMidiFlowsThroughThemAgain() throws Exception {
        File dump = File.createTempFile("jack_midi_dump", ".txt");
        try (Running monitor = Running.keepingErrors(
                     world.jvm("-jar", JackWorld.providerJar().toString(), "monitor", "--virtual", "Java In"));
                Running source = Running.jvm(world, VirtualSourceChild.class, "Java Out")) {
            String in = monitor.jackName();
            String out = source.jackName();
            assertNotNull(source.await(l -> l.equals("ready")), String.join("\n", source.all));

            world.killServer();
            long started = System.nanoTime();
            world.startServerWithoutClients();
            long answered = System.nanoTime();
            // Told by the programs themselves: no JACK client of ours comes and
            // goes while theirs join (see the class comment).
            boolean said = joinedAgain(monitor, source);
            long backAfter = System.nanoTime() - started;
            boolean back = said && world.ports().containsAll(List.of(in, out));
            // The message is made only on failure: listing the ports starts a JACK client, which takes a while.
            assertTrue(back, () -> "not back: " + world.ports() + "\n" + monitor.errors() + "\n" + source.errors());
            System.out.printf("virtual ports back on the JACK server %.0f ms after it was started, %.0f ms after it"
                            + " answered%n",
                    backAfter / 1e6, (System.nanoTime() - answered) / 1e6);
            // About 2 s from the server's start; the margin is for a loaded machine.
            assertTrue(backAfter < 6_000_000_000L, backAfter / 1e6 + " ms");

            // Through the destination, into the monitor.
            Process sequencer = world.startClient("Seq:out", null, "jack_midiseq", "Seq", "4800", "0", "62", "2400");
            try {
                assertEquals(0, world.jackCommand("jack_connect", "Seq:out", in));
                assertNotNull(monitor.await(l -> l.contains("note-on ch 1 D4 vel 64")), String.join("\n", monitor.all));
            } finally {
                JackWorld.stop(sequencer);
            }
            // Out of the source, into jack_midi_dump.
            world.startClient("midi-monitor:input", dump, "stdbuf", "-oL", "jack_midi_dump");
            assertEquals(0, world.jackCommand("jack_connect", out, "midi-monitor:input"));
            assertTrue(JackWorld.waitUntil(
                    () -> world.connections(out).contains("midi-monitor:input"), JackWorld.WAIT_MILLIS));
            sendUntilDumped(source, dump);

            for (Running program : List.of(monitor, source)) {
                assertEquals(1, program.errorLines(JOINED_AGAIN), program.errors());
            }
            String joined = source.errors()
                                    .lines()
                                    .filter(l -> l.contains("joined the JACK server again as "))
                                    .findFirst()
                                    .orElse("");
            assertTrue(joined.endsWith("; virtual ports published again as " + out), joined);
        } finally {
            dump.delete();
        }
    }

    @Test
    void aVirtualSourceOpenedWhileNoServerRunsAppearsOnTheFirstThatStartsAndCarriesMidi() throws Exception {
        File dump = File.createTempFile("jack_midi_dump", ".txt");
        world.killServer();
        try (Running source = Running.jvm(world, VirtualSourceChild.class, "Early Out")) {
            try {
                assertNotNull(source.await(l -> l.equals("ready")), String.join("\n", source.all));
                assertTrue(source.all.stream().noneMatch(l -> l.startsWith("published as JACK port ")),
                        String.join("\n", source.all));
            } finally {
                world.startServerWithoutClients();
            }
            assertTrue(said(source, "tessmidi jack: joined the JACK server as "), source.errors());
            String out = world.ports().stream().filter(p -> p.endsWith(":Early Out")).findFirst().orElse("");
            world.startClient("midi-monitor:input", dump, "stdbuf", "-oL", "jack_midi_dump");
            assertEquals(0, world.jackCommand("jack_connect", out, "midi-monitor:input"));
            assertTrue(JackWorld.waitUntil(
                    () -> world.connections(out).contains("midi-monitor:input"), JackWorld.WAIT_MILLIS));
            sendUntilDumped(source, dump);
            assertEquals(1, source.errorLines("tessmidi jack: joined the JACK server as "), source.errors());
            assertTrue(source.errors().contains("; virtual ports published as " + out), source.errors());
        } finally {
            dump.delete();
        }
    }

    @Test
    void whatAVirtualSourceIsGivenWhileTheServerIsAwayIsCountedAsNotSentInOneLine() throws Exception {
        try (Running source = Running.jvm(world, VirtualSourceChild.class, "Java Out")) {
            String out = source.jackName();
            assertNotNull(source.await(l -> l.equals("ready")), String.join("\n", source.all));
            // Killed, and not yet back: five notes and a SysEx of 100 bytes reach no port.
            world.killServer();
            assertTrue(JackWorld.waitUntil(() -> source.errorLines("left the JACK server") > 0, JackWorld.WAIT_MILLIS),
                    source.errors());
            for (int note = 0; note < 5; note++) source.say(String.format("90 %02x 40", 0x40 + note));
            source.say("sysex 100");
            for (int sent = 0; sent < 6; sent++) assertNotNull(source.await(l -> l.equals("sent")), source.errors());
            world.startServerWithoutClients();
            assertTrue(joinedAgain(source) && world.ports().contains(out), world.ports() + "\n" + source.errors());
            assertTrue(JackWorld.waitUntil(() -> source.errorLines(" not sent") > 0, JackWorld.WAIT_MILLIS),
                    source.errors());
            assertEquals(1, source.errorLines(" not sent"), source.errors());
            assertEquals(1,
                    source.errorLines(
                            "tessmidi jack: 115 bytes from virtual sources not sent: the JACK server was away"),
                    source.errors());
        }
    }
}
