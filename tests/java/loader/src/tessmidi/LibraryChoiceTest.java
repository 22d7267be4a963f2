package tessmidi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import tessmidi.support.ChildJvm;

/**
 * Which library a JVM loads when java.library.path holds a library of ours of another build (as
 * Debian's JVM finds an older package's in its JNI folder before anything of a newer jar's): the
 * library of the jar's own build wins, and one line says which was loaded instead of which. A copy
 * of the same build that differs only by being stripped, as a package installs it, is used where it
 * is found. Each case runs in a JVM of its own (Linux: /proc/self/maps shows what was mapped).
 */
class LibraryChoiceTest {
    /** What is on java.library.path, and what the JVM's class path holds. */
    enum Case {
        /** Another build on the path; the build tree's jar, its library beside it: that one is loaded. */
        OTHER_BUILD_AND_A_LIBRARY_BESIDE_THE_JAR,
        /** Another build on the path; the jar alone in a folder: its own copy is loaded. */
        OTHER_BUILD_AND_THE_JAR_ALONE,
        /**
           The jar's build, stripped once more (as a package build does), on the path: used from there, without a word.
         */
        SAME_BUILD_STRIPPED,
        /** Another build on the path, a jar without a copy: nothing to compare, so it is used. */
        OTHER_BUILD_AND_A_JAR_WITHOUT_A_COPY,
        /** Another build on the path, the jar's copy cannot be written out: the other build, saying so. */
        OTHER_BUILD_AND_NOWHERE_TO_PUT_THE_JARS_COPY,
    }

    @ParameterizedTest
    @EnumSource(Case.class)
    void theLibraryOfTheJarsBuildWins(Case situation, @TempDir Path work) throws Exception {
        assumeTrue(Files.exists(Path.of("/proc/self/maps")), "no /proc/self/maps to tell which file was mapped");
        Path jar = ChildJvm.providerJar();
        Path builtLibrary = jar.resolveSibling(System.mapLibraryName("VelkorMidiJNILib"));
        assumeTrue(Files.isRegularFile(builtLibrary), "no library beside " + jar);
        Path onPath = Files.createDirectory(work.resolve("library-path"));
        Path library = onPath.resolve(builtLibrary.getFileName());
        if (situation == Case.SAME_BUILD_STRIPPED) {
            // The build strips the library already; a packager's strip also drops the comment
            // and the link to the debug file, so the bytes differ while the build id stays.
            assertEquals(0,
                    run("strip", "--remove-section=.comment", "--remove-section=.gnu_debuglink", "-o",
                            library.toString(), builtLibrary.toString()));
            assertFalse(Arrays.equals(Files.readAllBytes(library), Files.readAllBytes(builtLibrary)));
        } else {
            Files.write(library, withAnotherBuildId(Files.readAllBytes(builtLibrary)));
        }
        Path alone = Files.createDirectory(work.resolve("app"));
        if (situation == Case.OTHER_BUILD_AND_THE_JAR_ALONE
                || situation == Case.OTHER_BUILD_AND_NOWHERE_TO_PUT_THE_JARS_COPY) {
            jar = Files.copy(jar, alone.resolve("tessmidi.jar"));
        } else if (situation == Case.OTHER_BUILD_AND_A_JAR_WITHOUT_A_COPY) {
            jar = ChildJvm.jarWithoutLibrary(alone);
        }
        Path tmp = situation == Case.OTHER_BUILD_AND_NOWHERE_TO_PUT_THE_JARS_COPY
                ? work.resolve("missing")
                : Files.createDirectory(work.resolve("tmp"));
        ChildJvm child =
                ChildJvm.run(List.of("-Djava.library.path=" + onPath, "-Djava.io.tmpdir=" + tmp, "-Dtessmidi.bus=true",
                                     "-cp", jar + File.pathSeparator + ChildJvm.testJar()),
                        LoadedLibraryChild.class.getName());

        assertEquals(0, child.exitStatus, child.toString());
        assertTrue(child.stdout.contains("bus: true"), child.toString());
        String loaded = child.stdout.lines().filter(l -> l.startsWith("library: ")).findFirst().orElse("");
        List<String> lines = child.stderr.lines()
                                     .filter(l -> l.contains("tessmidi: loaded"))
                                     .collect(java.util.stream.Collectors.toList());
        switch (situation) {
            case OTHER_BUILD_AND_A_LIBRARY_BESIDE_THE_JAR:
                assertEquals("library: " + builtLibrary.toRealPath(), loaded, child.toString());
                assertEquals(List.of("INFO: tessmidi: loaded " + builtLibrary + " instead of " + library
                                     + ", which is another build than the jar's (build id "),
                        cut(lines), child.toString());
                break;
            case OTHER_BUILD_AND_THE_JAR_ALONE:
                assertTrue(loaded.startsWith("library: " + tmp + "/tessmidi-"), child.toString());
                assertEquals(List.of("INFO: tessmidi: loaded the jar's tessmidi/native/" + NativeLibrary.platform()
                                     + "/" + library.getFileName() + " instead of " + library
                                     + ", which is another build than the jar's (build id "),
                        cut(lines), child.toString());
                break;
            case SAME_BUILD_STRIPPED:
            case OTHER_BUILD_AND_A_JAR_WITHOUT_A_COPY:
                assertEquals("library: " + library, loaded, child.toString());
                assertEquals(List.of(), lines, child.toString());
                break;
            case OTHER_BUILD_AND_NOWHERE_TO_PUT_THE_JARS_COPY:
                assertEquals("library: " + library, loaded, child.toString());
                assertEquals(1, lines.size(), child.toString());
                assertTrue(lines.get(0).startsWith("WARNING: tessmidi: loaded " + library
                                   + " though it is another build than the jar's (build id "),
                        child.toString());
                break;
            default:
                throw new AssertionError(situation);
        }
    }

    /** The lines up to the build ids, which differ from build to build. */
    private static List<String> cut(List<String> lines) {
        List<String> cut = new ArrayList<>();
        for (String line : lines) {
            int at = line.indexOf("(build id ");
            cut.add(at < 0 ? line : line.substring(0, at + "(build id ".length()));
        }
        return cut;
    }

    /**
     * The library with its GNU build id changed, as another build of it would have: found by the
     * note's own header (name size 4, a 20-byte id, type 3, "GNU"), not by the loader's reading.
     */
    static byte[] withAnotherBuildId(byte[] library) {
        byte[] header = {4, 0, 0, 0, 20, 0, 0, 0, 3, 0, 0, 0, 'G', 'N', 'U', 0};
        for (int at = 0; at + header.length + 20 <= library.length; at++) {
            if (Arrays.equals(Arrays.copyOfRange(library, at, at + header.length), header)) {
                byte[] other = library.clone();
                for (int i = 0; i < 20; i++) other[at + header.length + i] ^= (byte) 0xFF;
                return other;
            }
        }
        throw new AssertionError("the library has no GNU build id");
    }

    private static int run(String... command) throws Exception {
        Process process = new ProcessBuilder(command).inheritIO().start();
        if (!process.waitFor(60, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            return -1;
        }
        return process.exitValue();
    }
}
