package tessmidi;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URISyntaxException;
import java.nio.channels.Channels;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.DigestOutputStream;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.EnumSet;
import java.util.Locale;
import java.util.Set;
import java.util.logging.Level;

/**
 * Loads libVelkorMidiJNILib once per class loader, from the first of four places that has it.
 * They are java.library.path, the folder of tessmidi.jar (a build tree), the folder it installs to,
 * and the copy inside the jar (tessmidi/native/FOLDER/FILE, see embeddedResource). The folder it
 * installs to is one of Debian's JNI folders, /usr/lib/MULTIARCH/jni and /usr/lib/jni, where the
 * package installs it, and on macOS /usr/local/lib, the folder of its install name. The jar's copy
 * is written to a fresh private folder (0700) as a file that nobody else can write, and checked
 * against the SHA-256 that the build put beside it (FILE.sha256). Then it is loaded, and deleted at
 * once where the system allows it (a loaded library stays mapped after its file is gone), or
 * otherwise at exit.
 *
 * <p>A library of that name that loads but lacks this library's natives (someone else's, or an old
 * one) counts as not found there. The search goes on, and one warning names the file.
 *
 * <p>A library of ours on java.library.path or in Debian's JNI folders may be another build than
 * the jar's own copy, when an older package is installed and the jar was built since. Such a
 * library is not used while the one beside the jar or the jar's copy can be. The library that
 * matches the jar wins, and one line says which was loaded, which was passed over, and why. Two
 * files are the same build when their GNU build ids agree (a build id survives stripping, which
 * packaging does), or else when their SHA-256 does. A jar without a copy of its own has nothing to
 * compare with and takes what it finds. A library of another build is still loaded when nothing
 * else can be, and a warning says so.
 *
 * <p>A failure is remembered. Every later call throws the same UnsatisfiedLinkError, with one
 * message that says where the library was looked for.
 */
final class NativeLibrary {
    static final String BASE_NAME = "VelkorMidiJNILib";

    private static boolean loaded;
    private static UnsatisfiedLinkError failure;
    /** The first library of ours of another build than the jar's that was passed over, and why. */
    private static File passedOver;
    private static String passedOverWhy;

    private NativeLibrary() {}

    /** Loads the library or throws the UnsatisfiedLinkError that says why it cannot be. */
    static synchronized void load() {
        if (loaded) return;
        if (failure != null) throw failure;
        Search search = new Search();
        String embedded =
                embeddedResource(System.getProperty("os.name", "unknown"), System.getProperty("os.arch", "unknown"));
        Build jars = Build.ofResource(embedded);
        File onPath = firstOnLibraryPath();
        String otherBuild = onPath != null ? jars.differenceFrom(onPath) : null;
        if (otherBuild != null) {
            if (otherBuild == Build.NOT_OURS) search.impostor = onPath.getPath();
            else passOver(onPath, otherBuild);
            search.note("java.library.path (" + onPath + ": " + otherBuild + ")");
        } else {
            try {
                System.loadLibrary(BASE_NAME);
                if (hasOurNatives()) {
                    loaded = true;
                    return;
                }
                search.impostor = onLibraryPath();
                search.note("java.library.path (" + search.impostor + " lacks the natives of tessmidi)");
            } catch (UnsatisfiedLinkError notOnLibraryPath) {
                search.note("java.library.path (" + notOnLibraryPath.getMessage() + ")");
            }
        }
        File besideJar = besideJar();
        if (besideJar != null && besideJar.isFile()) {
            if (search.tryFile(besideJar.getPath(), () -> System.load(besideJar.getAbsolutePath()), true)) return;
        }
        for (File installed : systemJniFolders()) {
            File file = new File(installed, libraryFileName(platform()));
            if (!file.isFile()) continue;
            String installedBuild = jars.differenceFrom(file);
            if (installedBuild != null) {
                if (installedBuild != Build.NOT_OURS) passOver(file, installedBuild);
                else if (search.impostor == null) search.impostor = file.getPath();
                search.note(file + " (" + installedBuild + ")");
                continue;
            }
            if (search.tryFile(file.getPath(), () -> System.load(file.getAbsolutePath()), true)) return;
        }
        if (search.tryFile("the jar's " + embedded, () -> loadEmbedded(embedded), false)) return;
        if (passedOver != null && loadOtherBuild(search.tried)) return;
        failure = new UnsatisfiedLinkError("tessmidi: cannot load the native library " + BASE_NAME + " for "
                + platform() + "; tried " + search.tried);
        throw failure;
    }

    /** Loads one file, by whichever means it takes. */
    private interface Load {
        void load() throws IOException;
    }

    /**
     * One search through the places in order. It keeps what it tried so far and why each try
     * failed, and the first file of our name that lacked our natives, which the warning names once
     * another file loads.
     */
    private static final class Search {
        final StringBuilder tried = new StringBuilder();
        String impostor;

        void note(String why) {
            if (tried.length() > 0) tried.append("; ");
            tried.append(why);
        }

        /**
         * Tries one file. It loads the file and checks that our natives resolve in it. If they do,
         * it returns true and the search ends there. Otherwise it notes why not and the search goes
         * on. A file that loads without our natives becomes the impostor that the warning names,
         * if {@code mayBeImpostor} is true and it is the first such file.
         */
        boolean tryFile(String shown, Load load, boolean mayBeImpostor) {
            try {
                load.load();
                if (hasOurNatives()) {
                    loadedPassingOver(impostor, shown);
                    return true;
                }
                if (mayBeImpostor && impostor == null) impostor = shown;
                note(shown + " (lacks the natives of tessmidi)");
            } catch (IOException | UnsatisfiedLinkError unusable) {
                note(shown + " (" + unusable.getMessage() + ")");
            }
            return false;
        }
    }

    /** Whether the natives resolve in what has been loaded, since a library of our name may be another's. */
    private static boolean hasOurNatives() {
        try {
            MMidiDeviceProvider.askNativeCodeVersion();
            return true;
        } catch (UnsatisfiedLinkError missing) {
            return false;
        }
    }

    private static void loadedPassingOver(String impostor, String used) {
        loaded = true;
        if (impostor != null) {
            Warnings.warn("tessmidi: " + impostor + " is not the native library of tessmidi (it lacks its natives); "
                    + "loaded " + used + " instead");
        }
        if (passedOver != null) {
            Warnings.log(Level.INFO,
                    "tessmidi: loaded " + used + " instead of " + passedOver + ", which is " + passedOverWhy);
        }
    }

    /**
     * Remembers the first library of ours of another build. It is the last resort, and the line
     * about the loaded library names it.
     */
    private static void passOver(File file, String why) {
        if (passedOver != null) return;
        passedOver = file;
        passedOverWhy = why;
    }

    /** Loads the library of another build that was passed over, when nothing else could be loaded. */
    private static boolean loadOtherBuild(StringBuilder tried) {
        try {
            System.load(passedOver.getAbsolutePath());
        } catch (UnsatisfiedLinkError unusable) {
            tried.append("; ").append(passedOver).append(" at last (").append(unusable.getMessage()).append(")");
            return false;
        }
        if (!hasOurNatives()) {
            tried.append("; ").append(passedOver).append(" at last (lacks the natives of tessmidi)");
            return false;
        }
        loaded = true;
        Warnings.warn("tessmidi: loaded " + passedOver + " though it is " + passedOverWhy
                + ", since no library of the jar's build could be loaded; tried " + tried);
        return true;
    }

    /** The file of our name that System.loadLibrary would take from java.library.path, or null. */
    private static File firstOnLibraryPath() {
        String name = System.mapLibraryName(BASE_NAME);
        for (String folder : System.getProperty("java.library.path", "").split(File.pathSeparator)) {
            File file = new File(folder.isEmpty() ? "." : folder, name);
            if (file.isFile()) return file;
        }
        return null;
    }

    /** The file that System.loadLibrary took, which is the first of that name on java.library.path. */
    private static String onLibraryPath() {
        return onLibraryPath(System.getProperty("java.library.path", ""), System.mapLibraryName(BASE_NAME),
                libraryFileName(platform()));
    }

    /**
     * The first file on the path with Java's name for the library or, in the same folder, the
     * platform's own. On macOS, Java maps the name to .dylib and then tries .jnilib, which is the
     * file we build.
     */
    static String onLibraryPath(String libraryPath, String javaName, String ownName) {
        for (String folder : libraryPath.split(File.pathSeparator)) {
            for (String name : new String[] {javaName, ownName}) {
                File file = new File(folder.isEmpty() ? "." : folder, name);
                if (file.isFile()) return file.getPath();
            }
        }
        return ownName + " on java.library.path";
    }

    /** Loads the library if it can and returns the error that stops it, or null. It never throws. */
    static synchronized UnsatisfiedLinkError tryLoad() {
        try {
            load();
            return null;
        } catch (UnsatisfiedLinkError e) {
            return e;
        }
    }

    /** This system's name for messages, such as "linux-x86_64", "linux-aarch64" or "macos-x86_64". */
    static String platform() {
        return platform(System.getProperty("os.name", "unknown"), System.getProperty("os.arch", "unknown"));
    }

    static String platform(String osName, String osArch) {
        String os = osName.toLowerCase(Locale.ROOT);
        if (os.startsWith("mac") || os.startsWith("darwin")) os = "macos";
        else if (os.startsWith("windows")) os = "windows";
        else os = os.replaceAll("[^a-z0-9]", "");
        String arch = osArch.toLowerCase(Locale.ROOT);
        if (arch.equals("amd64") || arch.equals("x86-64")) arch = "x86_64";
        else if (arch.equals("arm64")) arch = "aarch64";
        return os + "-" + arch;
    }

    /**
     * The jar's copy for a system, as os.name and os.arch name it, in the form
     * tessmidi/native/FOLDER/FILE. FOLDER is the platform ("linux-x86_64", "linux-aarch64", ...),
     * except on macOS. There one universal library serves every Mac, Intel and Apple silicon alike,
     * and its folder is "macos".
     */
    static String embeddedResource(String osName, String osArch) {
        String platform = platform(osName, osArch);
        String folder = platform.startsWith("macos-") ? "macos" : platform;
        return "tessmidi/native/" + folder + "/" + libraryFileName(platform);
    }

    /**
     * The library's file name on a platform. It is lib*.so, *.dll on Windows, and lib*.jnilib on
     * macOS, where Java's own mapping gives .dylib but a JNI library is built as a .jnilib.
     */
    private static String libraryFileName(String platform) {
        if (platform.startsWith("macos-")) return "lib" + BASE_NAME + ".jnilib";
        if (platform.startsWith("windows-")) return BASE_NAME + ".dll";
        return "lib" + BASE_NAME + ".so";
    }

    /**
     * Where the installed library is. On Linux it is where Debian's packages install JNI libraries
     * (/usr/lib/MULTIARCH/jni, then /usr/lib/jni). They are searched for JVMs whose
     * java.library.path does not name them, such as a JDK from elsewhere.
     */
    private static File[] systemJniFolders() {
        return systemJniFolders(platform());
    }

    /**
     * On macOS the folder of the library's install name, /usr/local/lib, where {@code cmake
     * --install} puts it.
     */
    static File[] systemJniFolders(String platform) {
        if (platform.startsWith("macos-")) return new File[] {new File("/usr/local/lib")};
        if (!platform.startsWith("linux-")) return new File[0];
        String multiarch = linuxMultiarch();
        return multiarch == null ? new File[] {new File("/usr/lib/jni")}
                                 : new File[] {new File("/usr/lib/" + multiarch + "/jni"), new File("/usr/lib/jni")};
    }

    /** Debian's multiarch tuple for this JVM's architecture, or null for one it does not name. */
    private static String linuxMultiarch() {
        switch (System.getProperty("os.arch", "").toLowerCase(Locale.ROOT)) {
            case "amd64":
            case "x86_64":
                return "x86_64-linux-gnu";
            case "aarch64":
            case "arm64":
                return "aarch64-linux-gnu";
            case "arm":
                return "arm-linux-gnueabihf";
            case "x86":
            case "i386":
            case "i686":
                return "i386-linux-gnu";
            case "ppc64le":
                return "powerpc64le-linux-gnu";
            case "s390x":
                return "s390x-linux-gnu";
            case "riscv64":
                return "riscv64-linux-gnu";
            default:
                return null;
        }
    }

    private static File besideJar() {
        try {
            File jar = new File(NativeLibrary.class.getProtectionDomain().getCodeSource().getLocation().toURI());
            return new File(jar.getParentFile(), libraryFileName(platform()));
        } catch (URISyntaxException | SecurityException | NullPointerException | IllegalArgumentException e) {
            return null;
        }
    }

    private static void loadEmbedded(String resource) throws IOException {
        InputStream in = NativeLibrary.class.getResourceAsStream("/" + resource);
        if (in == null) throw new IOException("not in the jar");
        Path folder = null;
        Path file = null;
        try (InputStream library = in) {
            boolean posix = Files.getFileAttributeView(
                                    Paths.get(System.getProperty("java.io.tmpdir")), PosixFileAttributeView.class)
                    != null;
            folder = posix ? Files.createTempDirectory("tessmidi-", permissions("rwx------"))
                           : Files.createTempDirectory("tessmidi-");
            // Where a loaded library's file cannot be deleted (Windows), both go at exit. The
            // folder is registered first because exit removes in the reverse order.
            folder.toFile().deleteOnExit();
            file = folder.resolve(libraryFileName(platform()));
            // The file is opened with CREATE_NEW, so that a file someone else put there first is
            // never used.
            String expected = digestInJar(resource);
            MessageDigest written = sha256();
            try (OutputStream out = new DigestOutputStream(posix
                                 ? Channels.newOutputStream(Files.newByteChannel(file,
                                         EnumSet.of(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE),
                                         permissions("rw-------")))
                                 : Files.newOutputStream(file, StandardOpenOption.CREATE_NEW),
                         written)) {
                byte[] chunk = new byte[64 * 1024];
                for (int n; (n = library.read(chunk)) > 0;) out.write(chunk, 0, n);
            }
            if (posix) Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("r-x------"));
            // The copy must be what the build put in the jar, both as it came out of the jar and as
            // it lies on disk now, right before the loader maps it.
            if (!expected.equals(hex(written.digest())) || !expected.equals(hex(digestOf(file))))
                throw new IOException("content check failed: the copy is not the library this jar was built with");
            System.load(file.toAbsolutePath().toString());
        } catch (FileAlreadyExistsException e) {
            throw new IOException("temporary file taken: " + e.getMessage());
        } finally {
            removeOrScheduleRemoval(file);
            removeOrScheduleRemoval(folder);
        }
    }

    /** The SHA-256 that the build recorded beside the library in the jar, in lower-case hex. */
    private static String digestInJar(String resource) throws IOException {
        InputStream in = NativeLibrary.class.getResourceAsStream("/" + resource + ".sha256");
        if (in == null) throw new IOException("no digest beside it in the jar");
        try (InputStream digest = in) {
            byte[] text = new byte[128];
            int length = 0;
            for (int n; length < text.length && (n = digest.read(text, length, text.length - length)) > 0;) length += n;
            String value = new String(text, 0, length, StandardCharsets.US_ASCII).trim();
            if (!value.matches("[0-9a-f]{64}")) throw new IOException("the digest in the jar is malformed");
            return value;
        }
    }

    private static byte[] digestOf(Path file) throws IOException {
        MessageDigest digest = sha256();
        try (InputStream in = Files.newInputStream(file)) {
            byte[] chunk = new byte[64 * 1024];
            for (int n; (n = in.read(chunk)) > 0;) digest.update(chunk, 0, n);
        }
        return digest.digest();
    }

    private static MessageDigest sha256() throws IOException {
        try {
            return MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw new IOException("no SHA-256 in this JVM", e);
        }
    }

    private static String hex(byte[] bytes) {
        StringBuilder text = new StringBuilder();
        for (byte b : bytes) text.append(String.format("%02x", b & 0xFF));
        return text.toString();
    }

    private static FileAttribute<Set<PosixFilePermission>> permissions(String text) {
        return PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString(text));
    }

    private static void removeOrScheduleRemoval(Path path) {
        if (path == null) return;
        try {
            Files.deleteIfExists(path);
        } catch (IOException | SecurityException stillInUse) {
            path.toFile().deleteOnExit();
        }
    }

    /**
     * The build of the jar's own copy of the library, told by its GNU build id (on ELF systems) and
     * its SHA-256, so that another build of ours can be recognised. Unknown parts compare with
     * nothing.
     */
    static final class Build {
        /** How much of a library's start is read for its build id, which the linker puts near it. */
        private static final int HEAD_BYTES = 64 * 1024;
        private static final int NOTE_GNU_BUILD_ID = 3;
        private static final int PROGRAM_NOTE = 4;
        /** What differenceFrom says of a file that does not even name our natives, which is someone else's. */
        static final String NOT_OURS = "lacks the natives of tessmidi";
        private static final byte[] OUR_NATIVE =
                "Java_tessmidi_MMidiDeviceProvider_nGetNativeCodeVersion".getBytes(StandardCharsets.US_ASCII);

        final String buildId;
        final String digest;

        Build(String buildId, String digest) {
            this.buildId = buildId;
            this.digest = digest;
        }

        /** The build of the jar's copy, with its digest as recorded beside it and its build id as read from it. */
        static Build ofResource(String resource) {
            String digest;
            try {
                digest = digestInJar(resource);
            } catch (IOException none) {
                digest = null;
            }
            String buildId = null;
            InputStream in = NativeLibrary.class.getResourceAsStream("/" + resource);
            if (in != null) {
                try (InputStream library = in) {
                    buildId = buildId(head(library));
                } catch (IOException unreadable) {
                    buildId = null;
                }
            }
            return new Build(buildId, digest);
        }

        /**
         * Why {@code file} is another build than this one ("another build than the jar's (build id
         * X, the jar's Y)"), or null when it is the same, or when nothing tells.
         */
        String differenceFrom(File file) {
            if (buildId == null && digest == null) return null;
            try {
                if (buildId != null) {
                    String theirs;
                    try (InputStream in = Files.newInputStream(file.toPath())) {
                        theirs = buildId(head(in));
                    }
                    if (theirs != null) {
                        if (theirs.equals(buildId)) return null;
                        return namesOurNatives(file)
                                ? "another build than the jar's (build id " + theirs + ", the jar's " + buildId + ")"
                                : NOT_OURS;
                    }
                }
                if (digest == null || hex(digestOf(file.toPath())).equals(digest)) return null;
                return namesOurNatives(file) ? "another build than the jar's (its SHA-256 differs from the jar's copy)"
                                             : NOT_OURS;
            } catch (IOException | SecurityException unreadable) {
                return null;  // The loader will say what is wrong with it.
            }
        }

        /** Whether the file holds the name of one of our natives, as every library of ours exports it. */
        private static boolean namesOurNatives(File file) throws IOException {
            byte[] chunk = new byte[256 * 1024];
            int kept = 0;
            try (InputStream in = Files.newInputStream(file.toPath())) {
                for (int n; (n = in.read(chunk, kept, chunk.length - kept)) > 0;) {
                    int length = kept + n;
                    for (int at = 0; at + OUR_NATIVE.length <= length; at++) {
                        int i = 0;
                        while (i < OUR_NATIVE.length && chunk[at + i] == OUR_NATIVE[i]) i++;
                        if (i == OUR_NATIVE.length) return true;
                    }
                    // The name may begin at the end of this chunk, so its start is kept for the next.
                    kept = Math.min(length, OUR_NATIVE.length - 1);
                    System.arraycopy(chunk, length - kept, chunk, 0, kept);
                }
            }
            return false;
        }

        private static byte[] head(InputStream in) throws IOException {
            byte[] bytes = new byte[HEAD_BYTES];
            int length = 0;
            for (int n; length < bytes.length && (n = in.read(bytes, length, bytes.length - length)) > 0;) length += n;
            return java.util.Arrays.copyOf(bytes, length);
        }

        /**
         * The GNU build id of an ELF file, read from its first bytes, in lower-case hex. It is null
         * if the file is no ELF file, has no build id, or has it further in.
         */
        static String buildId(byte[] elf) {
            if (elf.length < 64 || elf[0] != 0x7F || elf[1] != 'E' || elf[2] != 'L' || elf[3] != 'F') return null;
            boolean wide = elf[4] == 2;
            java.nio.ByteBuffer file = java.nio.ByteBuffer.wrap(elf).order(
                    elf[5] == 2 ? java.nio.ByteOrder.BIG_ENDIAN : java.nio.ByteOrder.LITTLE_ENDIAN);
            try {
                long tableAt = wide ? file.getLong(32) : file.getInt(28) & 0xFFFFFFFFL;
                int entrySize = file.getShort(wide ? 54 : 42) & 0xFFFF;
                int entries = file.getShort(wide ? 56 : 44) & 0xFFFF;
                for (int i = 0; i < entries; i++) {
                    long at = tableAt + (long) i * entrySize;
                    if (at + entrySize > elf.length) return null;
                    if (file.getInt((int) at) != PROGRAM_NOTE) continue;
                    long notesAt = wide ? file.getLong((int) at + 8) : file.getInt((int) at + 4) & 0xFFFFFFFFL;
                    long notesSize = wide ? file.getLong((int) at + 32) : file.getInt((int) at + 16) & 0xFFFFFFFFL;
                    String id = buildIdAmong(file, notesAt, Math.min(notesAt + notesSize, elf.length));
                    if (id != null) return id;
                }
            } catch (IndexOutOfBoundsException | IllegalArgumentException malformed) {
                return null;
            }
            return null;
        }

        private static String buildIdAmong(java.nio.ByteBuffer file, long from, long to) {
            long at = from;
            while (at + 12 <= to) {
                int nameSize = file.getInt((int) at);
                int dataSize = file.getInt((int) at + 4);
                int type = file.getInt((int) at + 8);
                if (nameSize < 0 || dataSize < 0) return null;
                long name = at + 12;
                long data = name + ((nameSize + 3L) & ~3L);
                if (data + dataSize > to) return null;
                if (type == NOTE_GNU_BUILD_ID && nameSize == 4 && file.get((int) name) == 'G'
                        && file.get((int) name + 1) == 'N' && file.get((int) name + 2) == 'U') {
                    byte[] id = new byte[dataSize];
                    for (int i = 0; i < dataSize; i++) id[i] = file.get((int) data + i);
                    return hex(id);
                }
                at = data + ((dataSize + 3L) & ~3L);
            }
            return null;
        }
    }
}
