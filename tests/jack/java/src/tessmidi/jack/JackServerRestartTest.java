package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.EnabledIfEnvironmentVariable;
import org.junit.jupiter.api.extension.RegisterExtension;

/**
 * Programs that only publish virtual ports, and never list devices, while their JACK server is
 * killed (SIGKILL) and started again: the ports come back by themselves under the names they
 * had, MIDI flows through them again, and each program says so in one line, and in one more
 * line what its virtual source was given in between and did not send.
 */
// Under PipeWire only. A synchronous jackd (see JackWorld#startServer) that is
// killed and started again under two such programs on a loaded machine at
// times misses the end of a cycle as they join ("engine may now behave
// abnormally", in its own log) and from then on ends no cycle in time: the
// programs' clients wait for a cycle that never comes, the ports come back but
// no MIDI flows, and the next program cannot join. That is the server's state,
// not the programs'; JackTest's native case of the same rule runs under jackd.
@EnabledIfEnvironmentVariable(named = "TESSMIDI_TEST_SERVER", matches = "pipewire",
        disabledReason = "a synchronous jackd started again under several programs on a loaded machine may stall")
class JackServerRestartTest {
    @RegisterExtension static final JackWorld world = new JackWorld("-restart");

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
            world.startServer();
            long answered = System.nanoTime();
            boolean back =
                    JackWorld.waitUntil(() -> world.ports().containsAll(List.of(in, out)), JackWorld.WAIT_MILLIS);
            long backAfter = System.nanoTime() - started;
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
            source.say("90 3c 64");
            assertTrue(JackWorld.waitUntil(
                               () -> !JackToolTest.dumped(JackWorld.read(dump)).isEmpty(), JackWorld.WAIT_MILLIS),
                    JackWorld.read(dump) + "\n" + source.errors());
            assertEquals(List.of("90 3c 64"), JackToolTest.dumped(JackWorld.read(dump)));

            for (Running program : List.of(monitor, source)) {
                assertEquals(
                        1, program.errorLines("tessmidi jack: joined the JACK server again as "), program.errors());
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
            world.startServer();
            assertTrue(JackWorld.waitUntil(() -> world.ports().contains(out), JackWorld.WAIT_MILLIS),
                    world.ports() + "\n" + source.errors());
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
