package tessmidi;

import java.util.List;
import java.util.Objects;
import java.util.logging.Logger;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.spi.MidiDeviceProvider;

/**
 * The javax.sound.midi device provider of this library: every CoreMIDI source is an input device
 * (transmitters only), every destination an output device (receivers only).
 *
 * <p>Each endpoint has one Info and one device for the life of the JVM: every {@link #getDevice}
 * call for it gives the same device, as the JDK's own providers do, so that explicit and implicit
 * opening (MidiSystem.getReceiver(), getTransmitter()) act on one open state. The built-in bus
 * "Bus 1" is listed only when system property {@code tessmidi.bus} is {@code true} or environment
 * variable {@code TESSMIDI_BUS} is {@code 1}.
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
        // A backend that stepped aside while the list was made has said why before the list returns.
        NativeDiagnostics.flush();
        return endpoints.toArray(new MidiDevice.Info[0]);
    }

    /** Whether the Info is one of the endpoints this provider lists now. */
    @Override
    public boolean isDeviceSupported(MidiDevice.Info info) {
        Objects.requireNonNull(info, "info");
        return available && Endpoints.isOurs(info) && Endpoints.isPresent((EndpointInfo) info);
    }

    /**
     * The one device of the endpoint. An Info of another provider, or of an endpoint that is gone,
     * gets the IllegalArgumentException that the JDK's providers throw, worded as theirs.
     */
    @Override
    public MidiDevice getDevice(MidiDevice.Info info) {
        if (!isDeviceSupported(info)) {
            throw new IllegalArgumentException("MidiDevice " + info + " not supported by this provider");
        }
        return Endpoints.device((EndpointInfo) info);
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
