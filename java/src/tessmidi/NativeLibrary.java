package tessmidi;

import java.io.File;
import java.net.URISyntaxException;

/** Loads libVelkorMidiJNILib once per class loader. */
final class NativeLibrary {
    static final String BASE_NAME = "VelkorMidiJNILib";

    private static boolean loaded;

    private NativeLibrary() {}

    static synchronized void load() {
        if (loaded) return;
        try {
            System.loadLibrary(BASE_NAME);
        } catch (UnsatisfiedLinkError notOnLibraryPath) {
            // A build tree keeps the library beside the jar.
            File besideJar = besideJar();
            if (besideJar == null || !besideJar.isFile()) throw notOnLibraryPath;
            System.load(besideJar.getAbsolutePath());
        }
        loaded = true;
    }

    private static File besideJar() {
        try {
            File jar = new File(NativeLibrary.class.getProtectionDomain().getCodeSource().getLocation().toURI());
            return new File(jar.getParentFile(), System.mapLibraryName(BASE_NAME));
        } catch (URISyntaxException | SecurityException | NullPointerException e) {
            return null;
        }
    }
}
