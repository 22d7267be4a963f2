package tessmidi;

import java.util.List;
import java.util.Objects;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.spi.MidiDeviceProvider;

/**
 * The javax.sound.midi device provider of this library: every CoreMIDI source is an input device
 * (transmitters only), every destination an output device (receivers only).
 *
 * <p>Programs never name this class: with the jar on the class path, {@code MidiSystem} finds
 * it, and its devices are listed among the JDK's own. How they behave (one device per endpoint,
 * opening and closing, time stamps, SysEx, the input thread, the bus listed only on request) is
 * told in one place: docs/java.md of the source tree.
 *
 * <pre>{@code
 * // java -Dtessmidi.bus=true -cp tessmidi.jar:. Program
 * for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
 *     MidiDevice device = MidiSystem.getMidiDevice(info);
 *     String kind = device.getMaxTransmitters() != 0 ? "in " : "out";
 *     System.out.println(kind + " " + info.getName() + " (" + info.getVendor() + ", " + info.getDescription() + ")");
 * }
 * }</pre>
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
        Warnings.warn(failure.getMessage());
    }

    native int nGetNativeCodeVersion();
}
