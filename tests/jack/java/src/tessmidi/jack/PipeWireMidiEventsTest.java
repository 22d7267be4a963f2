package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * What docs/linux.md advises under PipeWire: its libjack turns a note-on of velocity 0 into a
 * note-off of velocity 64 where a client reads its input, so jack.fix-midi-events = false helps
 * in the receiving program and does nothing in the sending one. One Java program sends 90 3C 00
 * to another's virtual destination, each with or without that setting.
 */
class PipeWireMidiEventsTest {
    private static final String FIX_OFF = "{ jack.fix-midi-events = false }";
    private static final JackWorld world = new JackWorld();

    @BeforeAll
    static void startPipeWire() throws Exception {
        Assumptions.assumeTrue(JackWorld.PIPEWIRE, "PipeWire's own MIDI event rule: runs as pipewire.jack_java_tests");
        world.startServer();
    }

    @AfterAll
    static void stopPipeWire() throws Exception {
        world.close();
    }

    /** A tool JVM of this JACK client name; PIPEWIRE_PROPS as given (empty: PipeWire's default). */
    private static ProcessBuilder tool(String client, String pipewireProps, String... args) throws Exception {
        List<String> command = new ArrayList<>(
                List.of("-Dtessmidi.client.name=" + client, "-jar", JackWorld.providerJar().toString()));
        command.addAll(List.of(args));
        ProcessBuilder builder = world.jvm(command.toArray(new String[0]));
        if (pipewireProps.isEmpty()) {
            builder.environment().remove("PIPEWIRE_PROPS");
        } else {
            builder.environment().put("PIPEWIRE_PROPS", pipewireProps);
        }
        return builder;
    }

    @ParameterizedTest(name = "receiver ''{0}'', sender ''{1}'': {2}")
    @CsvSource({
            "'" + FIX_OFF + "', '', note-on ch 1 C4 vel 0",
            "'', '" + FIX_OFF + "', note-off ch 1 C4 vel 64",
            "'', '', note-off ch 1 C4 vel 64",
    })
    void
    theReceivingClientDecides(String receiverProps, String senderProps, String arrived) throws Exception {
        try (Running receiver = new Running(tool("Receiver", receiverProps, "monitor", "--virtual", "Java In"))) {
            assertNotNull(
                    receiver.await(line -> line.equals("published as JACK port Receiver:Java In")), receiver.seen());
            Process sender = tool("Sender", senderProps, "send", "Receiver:Java In", "90", "3C", "00")
                                     .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                                     .redirectError(ProcessBuilder.Redirect.DISCARD)
                                     .start();
            if (!sender.waitFor(60, TimeUnit.SECONDS)) sender.destroyForcibly();
            assertEquals(0, sender.exitValue());
            String line = receiver.await(l -> l.contains(" C4 "));
            assertNotNull(line, receiver.seen());
            assertEquals(arrived, line.substring(line.indexOf("note-")), receiver.seen());
        }
    }
}
