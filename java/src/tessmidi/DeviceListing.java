package tessmidi;

import java.util.List;
import javax.sound.midi.MidiDevice;

/**
 * The one way this provider's devices are listed, whoever asks. The provider that MidiSystem made
 * lists through it, and so do the device watcher and, through the watcher, the tool. Each listing
 * first readies the library as the provider's constructor always has, so a program that only
 * watches, or a tool command that only asks the version, logs the same lines as one that goes
 * through MidiSystem.
 */
final class DeviceListing {
    private static final MidiDevice.Info[] NONE = new MidiDevice.Info[0];
    private static boolean failureLogged;  // guarded by DeviceListing.class

    private DeviceListing() {}

    /**
     * Loads the library if it is not loaded yet and starts the thread that logs the layer's lines.
     * If the library cannot be loaded, it logs why, once per JVM. Then it warns, once, if
     * MidiSystem cannot see this provider. It returns whether devices can be listed. The answer
     * never changes once given, since the loader remembers its failure.
     */
    static boolean ready() {
        UnsatisfiedLinkError failure = NativeLibrary.tryLoad();
        if (failure != null) logOnce(failure);
        else NativeDiagnostics.start();
        ServiceVisibility.check();
        return failure == null;
    }

    /** The devices present now, for a caller that {@link #ready} found able to list. */
    static MidiDevice.Info[] present() {
        List<EndpointInfo> endpoints = Endpoints.list();
        // A backend that stepped aside while the list was made has said why before the list returns.
        NativeDiagnostics.flush();
        return endpoints.toArray(new MidiDevice.Info[0]);
    }

    /** The devices present now, or none if the library cannot be loaded. */
    static MidiDevice.Info[] readyAndPresent() {
        return ready() ? present() : NONE;
    }

    private static synchronized void logOnce(UnsatisfiedLinkError failure) {
        if (failureLogged) return;
        failureLogged = true;
        Warnings.warn(failure.getMessage());
    }
}
