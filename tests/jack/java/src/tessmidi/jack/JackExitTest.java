package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.RegisterExtension;

/**
 * A JVM that ends while MIDI keeps arriving from a JACK peer: input that nobody will take any
 * more is not reported as lost.
 */
class JackExitTest {
    @RegisterExtension static final JackWorld world = new JackWorld();

    @BeforeAll
    static void startJack() throws Exception {
        // A note on and off every 2 ms: 1,000 messages a second.
        world.startClient("Fast:out", null, "jack_midiseq", "Fast", "96", "0", "60", "48");
    }

    @Test
    void exitWhileMidiArrivesReportsNoInputAsLost() throws Exception {
        for (int run = 0; run < 3; run++) {
            Process child = world.jvm("-cp", JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(),
                                         ExitWhileReceivingChild.class.getName(), "Fast:out")
                                    .redirectError(ProcessBuilder.Redirect.DISCARD)
                                    .start();
            String out = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            assertTrue(child.waitFor(60, TimeUnit.SECONDS), out);
            assertEquals(0, child.exitValue(), out);
            assertTrue(out.contains("EXITING"), out);
            assertFalse(out.contains("MIDI input data lost"), "run " + run + ":\n" + out);
        }
    }
}
