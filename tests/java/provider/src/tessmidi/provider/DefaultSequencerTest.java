package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import tessmidi.support.ChildJvm;

/**
 * With the jar on the class path and the bus not asked for, MidiSystem's defaults are what they
 * are without the jar: MidiSystem.getSequencer() plays through the software synthesizer. The
 * children run with a home of their own whose ALSA configuration makes the default PCM ALSA's null
 * device, so that the synthesizer has an audio output on machines without a sound card.
 */
class DefaultSequencerTest {
    private static ChildJvm child(Path home, Map<String, String> environment, List<String> classPath,
            String... jvmArguments) throws Exception {
        Map<String, String> env = new HashMap<>(environment);
        env.put("HOME", home.toString());
        List<String> arguments = new java.util.ArrayList<>(Arrays.asList(jvmArguments));
        arguments.add("-Duser.home=" + home);
        arguments.add("-cp");
        arguments.add(String.join(File.pathSeparator, classPath));
        ChildJvm run = ChildJvm.run(env, arguments, DefaultSequencerChild.class.getName());
        assertEquals(0, run.exitStatus, run.toString());
        return run;
    }

    /** The lines that say where the song went and whether it sounded. */
    private static List<String> outcome(ChildJvm run) {
        return run.stdout.lines().filter(l -> !l.startsWith("device: ")).collect(Collectors.toList());
    }

    @Test
    void withoutAskingForTheBusTheDefaultSequencerPlaysThroughTheSynthesizerAsWithoutTheJar(@TempDir Path home)
            throws Exception {
        Files.writeString(home.resolve(".asoundrc"), "pcm.!default { type null }\n");
        String tests = ChildJvm.testJar().toString();
        String jar = ChildJvm.providerJar().toString();

        ChildJvm withoutJar = child(home, Map.of(), List.of(tests));
        ChildJvm withJar = child(home, Map.of(), List.of(tests, jar));
        assertEquals(List.of("default receiver: Gervill", "sequencer plays to: Gervill (synthesizer)",
                             "synthesizer sounded: true"),
                outcome(withoutJar), withoutJar.toString());
        assertEquals(outcome(withoutJar), outcome(withJar), withJar.toString());
        assertFalse(withJar.stdout.contains("device: " + Bus.NAME), withJar.toString());

        // Asked for, by property or by environment, the bus is listed and MidiSystem prefers it to the
        // synthesizer for its default receiver (its sequencer takes the synthesizer while that opens).
        for (ChildJvm withBus : new ChildJvm[] {child(home, Map.of(), List.of(tests, jar), "-Dtessmidi.bus=true"),
                     child(home, Map.of("TESSMIDI_BUS", "1"), List.of(tests, jar))}) {
            assertTrue(withBus.stdout.contains("device: " + Bus.NAME), withBus.toString());
            assertTrue(withBus.stdout.contains("default receiver: " + Bus.NAME + "\n"), withBus.toString());
        }
    }
}
