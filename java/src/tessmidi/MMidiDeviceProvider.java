package tessmidi;

import java.util.List;
import java.util.logging.Logger;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.spi.MidiDeviceProvider;

/**
 * The javax.sound.midi device provider of this library: every CoreMIDI source is an input device
 * (transmitters only), every destination an output device (receivers only).
 *
 * <p>Each {@link #getDevice} call gives a device of its own, so that separate parts of a program
 * (or a program and its tests) can open the same endpoint independently; an open input device
 * takes one of the 64 port indices. A device's Info stays the same object for the same endpoint.
 *
 * <p>If the native library cannot be loaded, the provider lists no devices and logs why once; the
 * rest of MidiSystem keeps working.
 */
public class MMidiDeviceProvider extends MidiDeviceProvider {
    private static final MidiDevice.Info[] NONE = new MidiDevice.Info[0];
    private static boolean failureLogged;
    private static int nativeCodeVersion = -1;

    private final boolean available;

    /**
     * Made by {@code MidiSystem} through the service registration in the jar. Loads the native
     * library if it is not loaded yet; if it cannot be, logs why (once) and lists no devices.
     */
    public MMidiDeviceProvider() {
        UnsatisfiedLinkError failure = NativeLibrary.tryLoad();
        available = failure == null;
        if (failure != null) logOnce(failure);
        else NativeDiagnostics.start();
        ServiceVisibility.check();
    }

    /** Only for asking whether the natives resolve, while the library is being loaded. */
    MMidiDeviceProvider(boolean probe) {
        available = false;
    }

    @Override
    public MidiDevice.Info[] getDeviceInfo() {
        if (!available) return NONE;
        List<EndpointInfo> endpoints = Endpoints.list();
        return endpoints.toArray(new MidiDevice.Info[0]);
    }

    @Override
    public boolean isDeviceSupported(MidiDevice.Info info) {
        return available && Endpoints.isOurs(info) && Endpoints.isPresent((EndpointInfo) info);
    }

    @Override
    public MidiDevice getDevice(MidiDevice.Info info) {
        if (info == null) throw new NullPointerException("info");
        if (!available || !Endpoints.isOurs(info)) {
            throw new IllegalArgumentException("tessmidi: not a device of this provider: " + info);
        }
        EndpointInfo endpoint = (EndpointInfo) info;
        return endpoint.direction == EndpointInfo.Direction.SOURCE ? new SourceDevice(endpoint)
                : new DestinationDevice(endpoint);
    }

    /** The native code's version number, asked once. */
    static synchronized int nativeCodeVersion() {
        if (nativeCodeVersion < 0) nativeCodeVersion = new MMidiDeviceProvider().nGetNativeCodeVersion();
        return nativeCodeVersion;
    }

    private static synchronized void logOnce(UnsatisfiedLinkError failure) {
        if (failureLogged) return;
        failureLogged = true;
        Logger.getLogger("tessmidi").warning(failure.getMessage());
    }

    native int nGetNativeCodeVersion();
}
