package tessmidi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.File;
import org.junit.jupiter.api.Test;

/**
 * The library in a real JVM on a machine without an ALSA sequencer: it loads,
 * and the endpoints it lists are the built-in bus, none from ALSA.
 */
class LoadsWithoutSequencerTest {
    @Test
    void loadsAndListsTheBusAlone() {
        assumeFalse(new File("/dev/snd/seq").exists(), "this machine has a sequencer");
        MidiSetup setup = new MidiSetup();
        MidiEndpoint endpoint = new MidiEndpoint();
        int sources = setup.nGetNumberOfSources();
        int destinations = setup.nGetNumberOfDestinations();
        assertNotEquals(0, sources);
        assertNotEquals(0, destinations);
        assertEquals("Bus 1", endpoint.nGetStringProperty(setup.nGetSource(0), "name", "?"));
        assertEquals("Bus 1", endpoint.nGetStringProperty(setup.nGetDestination(0), "name", "?"));
        for (int i = 0; i < sources; i++)
            assertNotEquals("ALSA", endpoint.nGetStringProperty(setup.nGetSource(i), "manufacturer", "?"));
        for (int i = 0; i < destinations; i++)
            assertNotEquals("ALSA", endpoint.nGetStringProperty(setup.nGetDestination(i), "manufacturer", "?"));
    }
}
