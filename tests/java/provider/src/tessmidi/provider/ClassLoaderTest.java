package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import tessmidi.support.ChildJvm;

/**
 * tessmidi.jar where MidiSystem cannot see it (a plugin folder's class loader) lists no devices
 * and says so once, with what to do instead; on the class path it is listed and says nothing of
 * the kind.
 */
class ClassLoaderTest {
    private static final String WARNING = "which javax.sound.midi.MidiSystem does not search";

    @Test
    void inAPluginClassLoaderTheProviderWarnsThatMidiSystemCannotSeeIt() throws Exception {
        ChildJvm child = ChildJvm.run(List.of("-Dtessmidi.bus=true", "-cp", ChildJvm.testJar().toString()),
                PluginLoaderChild.class.getName(), ChildJvm.providerJar().toString());
        assertEquals(0, child.exitStatus, child.toString());
        assertTrue(child.stdout.contains("made: tessmidi.MMidiDeviceProvider"), child.toString());
        // What the warning is about: MidiSystem lists none of our devices.
        assertFalse(child.stdout.contains("device: " + Bus.NAME), child.toString());
        List<String> warnings = Arrays.stream(child.stdout.split("\n")).filter(l -> l.contains(WARNING)).toList();
        assertEquals(1, warnings.size(), child.toString());
        assertTrue(warnings.get(0).contains("class path") && warnings.get(0).contains("-Xbootclasspath/a:"),
                child.toString());
    }

    @Test
    void onTheClassPathItIsListedWithoutThatWarning() throws Exception {
        ChildJvm child = ChildJvm.run(
                List.of("-Dtessmidi.bus=true", "-cp", ChildJvm.testJar() + File.pathSeparator + ChildJvm.providerJar()),
                PluginLoaderChild.class.getName(), ChildJvm.providerJar().toString());
        assertEquals(0, child.exitStatus, child.toString());
        assertTrue(child.stdout.contains("device: " + Bus.NAME), child.toString());
        assertFalse(child.stdout.contains(WARNING) || child.stderr.contains(WARNING), child.toString());
    }
}
