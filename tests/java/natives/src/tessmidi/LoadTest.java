package tessmidi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import org.junit.jupiter.api.Test;

/** What holds right after the library is loaded, before any other native ran. Runs in a JVM of its own. */
class LoadTest {
    @Test
    void versionComesFirstThenEveryQueueIsEmpty() {
        // As a user loads it: by its base name, from java.library.path alone.
        System.loadLibrary("VelkorMidiJNILib");
        MMidiDeviceProvider provider = new MMidiDeviceProvider();
        assertEquals(20204, provider.nGetNativeCodeVersion(), "before any other native");
        MMidiTransmitter transmitter = new MMidiTransmitter();
        for (int index = 0; index < 64; index++) {
            assertEquals(0, transmitter.nGetMidiCount(index), "queue " + index);
            assertNull(transmitter.nGetMidiData(index), "queue " + index);
        }
        assertEquals(20204, provider.nGetNativeCodeVersion());
        new MidiSetup().nGetNumberOfSources();
        for (int i = 0; i < 3; i++) assertEquals(20204, provider.nGetNativeCodeVersion(), "after the layer started");
    }
}
