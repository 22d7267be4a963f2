package tessmidi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Enumeration;
import java.util.concurrent.TimeUnit;
import java.util.function.BiFunction;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The jar's copy of the library is loaded only if it is byte for byte what the build put in: a
 * jar whose library was altered, or that lacks the digest to check it by, loads nothing. Each case
 * runs in a JVM of its own with nothing but the jar (and this suite's classes) to load from.
 */
class LoaderSecurityTest {
    @Test
    void onlyTheLibraryTheJarWasBuiltWithIsLoaded(@TempDir Path work) throws Exception {
        assertTrue(run(work, "as built", (name, bytes) -> bytes).startsWith("loaded: "));

        String altered = run(work, "altered", (name, bytes) -> {
            if (!name.endsWith(".so") && !name.endsWith(".jnilib") && !name.endsWith(".dylib")) return bytes;
            byte[] copy = bytes.clone();
            copy[copy.length / 2] ^= 0x01;  // one bit in the middle of the code
            return copy;
        });
        assertTrue(altered.startsWith("refused: ") && altered.contains("content check failed"), altered);

        String undigested = run(work, "no digest", (name, bytes) -> name.endsWith(".sha256") ? null : bytes);
        assertTrue(undigested.startsWith("refused: ") && undigested.contains("no digest"), undigested);
    }

    /** Rewrites the jar's native entries through {@code change} (null drops one) and runs the child. */
    private static String run(Path work, String name, BiFunction<String, byte[], byte[]> change) throws Exception {
        Path folder = Files.createDirectory(work.resolve(name.replace(' ', '-')));
        Path jar = folder.resolve("tessmidi.jar");
        try (ZipFile original = new ZipFile(System.getProperty("tessmidi.jar"));
                OutputStream file = Files.newOutputStream(jar); ZipOutputStream copy = new ZipOutputStream(file)) {
            for (Enumeration<? extends ZipEntry> entries = original.entries(); entries.hasMoreElements();) {
                ZipEntry entry = entries.nextElement();
                byte[] bytes;
                try (InputStream in = original.getInputStream(entry)) {
                    bytes = in.readAllBytes();
                }
                if (entry.getName().startsWith("tessmidi/native/")) bytes = change.apply(entry.getName(), bytes);
                if (bytes == null) continue;
                copy.putNextEntry(new ZipEntry(entry.getName()));
                copy.write(bytes);
                copy.closeEntry();
            }
        }
        Path tmp = Files.createDirectory(folder.resolve("tmp"));
        String java = Paths.get(System.getProperty("java.home"), "bin", "java").toString();
        ProcessBuilder child = new ProcessBuilder(java, "-Djava.io.tmpdir=" + tmp, "-Djava.library.path=" + tmp, "-cp",
                jar + File.pathSeparator + System.getProperty("reliability.tools"), "tessmidi.LoaderChild");
        child.redirectErrorStream(true);
        Process process = child.start();
        String output = new String(process.getInputStream().readAllBytes(), "UTF-8");
        assertTrue(process.waitFor(60, TimeUnit.SECONDS), name + ": " + output);
        assertEquals(0, process.exitValue(), name + ": " + output);
        try (java.util.stream.Stream<Path> left = Files.list(tmp)) {
            assertEquals(0, left.count(), name + ": the extracted copy was left behind");
        }
        return output.lines()
                .filter(l -> l.startsWith("loaded: ") || l.startsWith("refused: "))
                .findFirst()
                .orElse(output);
    }
}
