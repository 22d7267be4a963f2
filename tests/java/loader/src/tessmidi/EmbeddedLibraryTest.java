package tessmidi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.TreeSet;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The copy of the library that the loader takes from tessmidi.jar on each system, and what the jar
 * on the class path carries. The systems it must carry are named by the property tessmidi.carried
 * ("os.name:os.arch,..."), by default this JVM's own.
 */
class EmbeddedLibraryTest {
    @ParameterizedTest(name = "{0} on {1}")
    @CsvSource({
            "Linux, amd64, tessmidi/native/linux-x86_64/libVelkorMidiJNILib.so",
            "Linux, x86_64, tessmidi/native/linux-x86_64/libVelkorMidiJNILib.so",
            "Linux, aarch64, tessmidi/native/linux-aarch64/libVelkorMidiJNILib.so",
            "Linux, arm64, tessmidi/native/linux-aarch64/libVelkorMidiJNILib.so",
            // One universal library serves Intel and Apple-silicon Macs, under the name macOS
            // gives JNI libraries (Java itself maps library names to .dylib there).
            "Mac OS X, x86_64, tessmidi/native/macos/libVelkorMidiJNILib.jnilib",
            "Mac OS X, aarch64, tessmidi/native/macos/libVelkorMidiJNILib.jnilib",
            "Darwin, arm64, tessmidi/native/macos/libVelkorMidiJNILib.jnilib",
            "Windows 11, amd64, tessmidi/native/windows-x86_64/VelkorMidiJNILib.dll",
    })
    void
    picksTheLibraryOfTheSystem(String osName, String osArch, String resource) {
        assertEquals(resource, NativeLibrary.embeddedResource(osName, osArch));
    }

    @Test
    void namesTheFileThatJavaTookFromTheLibraryPathUnderEitherName() throws IOException {
        File empty = java.nio.file.Files.createTempDirectory("loader-empty").toFile();
        File macFolder = java.nio.file.Files.createTempDirectory("loader-mac").toFile();
        File jnilib = new File(macFolder, "libVelkorMidiJNILib.jnilib");
        try {
            assertTrue(jnilib.createNewFile());
            String path = empty.getPath() + File.pathSeparator + macFolder.getPath();
            // macOS: Java's name is .dylib, the file is .jnilib.
            assertEquals(jnilib.getPath(),
                    NativeLibrary.onLibraryPath(path, "libVelkorMidiJNILib.dylib", "libVelkorMidiJNILib.jnilib"));
            assertEquals("libVelkorMidiJNILib.jnilib on java.library.path",
                    NativeLibrary.onLibraryPath(
                            empty.getPath(), "libVelkorMidiJNILib.dylib", "libVelkorMidiJNILib.jnilib"));
        } finally {
            jnilib.delete();
            macFolder.delete();
            empty.delete();
        }
    }

    @Test
    void looksInTheFolderOfTheInstallNameOnMacOs() {
        for (String mac : new String[] {"macos-x86_64", "macos-aarch64"}) {
            File[] folders = NativeLibrary.systemJniFolders(mac);
            assertEquals(1, folders.length, mac);
            assertEquals(new File("/usr/local/lib"), folders[0], mac);
        }
        assertEquals(0, NativeLibrary.systemJniFolders("windows-x86_64").length);
        for (File folder : NativeLibrary.systemJniFolders("linux-x86_64"))
            assertTrue(folder.getPath().startsWith("/usr/lib/"), folder.getPath());
    }

    @Test
    void carriesEachSystemsLibraryWithItsDigestAndNothingElse() throws Exception {
        String carried = System.getProperty(
                "tessmidi.carried", System.getProperty("os.name") + ":" + System.getProperty("os.arch"));
        TreeSet<String> expected = new TreeSet<>();
        List<String> missing = new ArrayList<>();
        for (String system : carried.split(",")) {
            String[] nameAndArch = system.split(":", 2);
            String resource = NativeLibrary.embeddedResource(nameAndArch[0].trim(), nameAndArch[1].trim());
            expected.add(resource);
            expected.add(resource + ".sha256");
            byte[] library = read(resource);
            byte[] digest = read(resource + ".sha256");
            if (library == null || digest == null) {
                missing.add(system + " -> " + resource);
                continue;
            }
            assertEquals(hex(MessageDigest.getInstance("SHA-256").digest(library)),
                    new String(digest, StandardCharsets.US_ASCII).trim(), "digest of " + resource);
        }
        assertEquals(new ArrayList<String>(), missing, "systems without a library in the jar");

        File jar = new File(NativeLibrary.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        TreeSet<String> found = new TreeSet<>();
        try (JarFile file = new JarFile(jar)) {
            for (Enumeration<JarEntry> e = file.entries(); e.hasMoreElements();) {
                JarEntry entry = e.nextElement();
                if (entry.getName().startsWith("tessmidi/native/") && !entry.isDirectory()) found.add(entry.getName());
            }
        }
        assertEquals(expected, found, "the libraries in " + jar);
    }

    private static byte[] read(String resource) throws IOException {
        InputStream in = NativeLibrary.class.getResourceAsStream("/" + resource);
        if (in == null) return null;
        try (InputStream stream = in) {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            byte[] chunk = new byte[64 * 1024];
            for (int n; (n = stream.read(chunk)) > 0;) bytes.write(chunk, 0, n);
            return bytes.toByteArray();
        }
    }

    private static String hex(byte[] bytes) {
        StringBuilder text = new StringBuilder();
        for (byte b : bytes) text.append(String.format("%02x", b & 0xFF));
        return text.toString();
    }
}
