package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tessmidi.support.ChildJvm;

/**
 * tessmidi.jar alone on a class path, as users have it: it loads the library it carries, a closed
 * input device under load stays quiet, and what a JVM of its own must show (its heap, its output). Each case runs in a
 * JVM of its own, from a folder that holds nothing but a copy of the jar, with a temporary folder of its own.
 */
class LibraryLoadingTest {
    @Test
    void jarLoadsItsOwnCopyAndAClosedDeviceUnderLoadStaysQuiet(@TempDir Path work) throws Exception {
        Path jar =
                Files.copy(ChildJvm.providerJar(), Files.createDirectory(work.resolve("app")).resolve("tessmidi.jar"));
        Path tmp = Files.createDirectory(work.resolve("tmp"));
        ChildJvm child = ChildJvm.run(Arrays.asList("-Djava.io.tmpdir=" + tmp, "-Dtessmidi.bus=true", "-cp",
                                              jar + File.pathSeparator + ChildJvm.testJar()),
                ClosedDeviceChild.class.getName());

        assertEquals(0, child.exitStatus, child.toString());
        assertFalse(child.stdout.contains("input data lost"), child.toString());
        assertTrue(child.stdout.contains("marker: true"), child.toString());
        assertTrue(child.stdout.contains("stale: 0"), child.toString());
        // loaded from a private copy under the JVM's temporary folder, already removed while in use
        if (new File("/proc/self/maps").exists()) {
            String library = child.stdout.lines().filter(l -> l.startsWith("library: ")).findFirst().orElse("");
            assertTrue(library.startsWith("library: " + tmp + "/tessmidi-"), child.toString());
            assertTrue(library.endsWith("(deleted)"), child.toString());
        }
        try (java.util.stream.Stream<Path> left = Files.list(tmp)) {
            assertEquals(0, left.filter(p -> p.getFileName().toString().startsWith("tessmidi-")).count(),
                    "the extracted library was left behind");
        }
    }

    @Test
    void withoutItsLibraryTheProviderStepsAsideAndMidiSystemKeepsWorking(@TempDir Path work) throws Exception {
        Path jar = ChildJvm.jarWithoutLibrary(work);
        ChildJvm child = ChildJvm.run(
                Arrays.asList("-cp", jar + File.pathSeparator + ChildJvm.testJar()), NoLibraryChild.class.getName());

        assertEquals(0, child.exitStatus, child.toString());
        assertFalse(child.stdout.contains("device: " + Bus.NAME), child.toString());
        assertTrue(child.stdout.contains("synthesizer: "), child.toString());
        assertTrue(child.stdout.contains("sequencer: "), child.toString());
        assertEquals(1, child.stderr.split("cannot load the native library VelkorMidiJNILib", -1).length - 1,
                child.toString());
    }

    /**
     * A library of our name without our natives first on java.library.path counts as not found
     * there: the jar's own copy is taken instead where there is one, and one warning names the file.
     */
    @ParameterizedTest(name = "jar with its own copy: {0}")
    @ValueSource(booleans = {true, false})
    void aLibraryOfOurNameWithoutOurNativesCountsAsNotLoaded(boolean jarHasLibrary, @TempDir Path work)
            throws Exception {
        Path jar = jarHasLibrary ? ChildJvm.providerJar() : ChildJvm.jarWithoutLibrary(work);
        String impostor = System.getProperty("tessmidi.test.impostor");
        ChildJvm child = ChildJvm.run(Arrays.asList("-Djava.library.path=" + impostor, "-Dtessmidi.bus=true", "-cp",
                                              jar + File.pathSeparator + ChildJvm.testJar()),
                NoLibraryChild.class.getName());

        assertEquals(0, child.exitStatus, child.toString());
        assertEquals(jarHasLibrary, child.stdout.contains("device: " + Bus.NAME), child.toString());
        assertTrue(child.stdout.contains("synthesizer: "), child.toString());
        assertTrue(child.stdout.contains("sequencer: "), child.toString());
        assertEquals(1, child.stderr.split("WARNING", -1).length - 1, child.toString());
        assertTrue(child.stderr.contains(impostor + "/libVelkorMidiJNILib.so"), child.toString());
    }

    /** A never-ending SysEx from the bus, to a JVM with a heap of 64 MB. */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"the default limit", "-Dtessmidi.sysexLimit=1048576"})
    void aSysexThatNeverEndsIsDroppedAndTheHeapStaysFlat(String limit) throws Exception {
        List<String> options = new ArrayList<>(Arrays.asList("-Xmx64m", "-Dtessmidi.bus=true", "-cp",
                ChildJvm.providerJar() + File.pathSeparator + ChildJvm.testJar()));
        if (limit.startsWith("-D")) options.add(0, limit);
        ChildJvm child = ChildJvm.run(options, EndlessSysexChild.class.getName());

        assertEquals(0, child.exitStatus, child.toString());
        assertTrue(child.stdout.contains("note after it: true"), child.toString());
        assertTrue(child.stdout.contains("sysex delivered: 0"), child.toString());
        assertTrue(child.stdout.contains("heap flat: true"), child.toString());
        assertEquals(1, child.stderr.split("a SysEx from \"Bus 1\" was dropped", -1).length - 1, child.toString());
        assertFalse(child.stderr.contains("OutOfMemoryError"), child.toString());
    }
}
