package tessmidi;

import java.util.Objects;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.spi.MidiDeviceProvider;

/**
 * The javax.sound.midi device provider of this library. Every CoreMIDI source is an input device
 * (transmitters only), and every destination an output device (receivers only).
 *
 * <p>Programs never name this class. With the jar on the class path, {@code MidiSystem} finds
 * it, and its devices are listed among the JDK's own. How they behave (one device per endpoint,
 * opening and closing, time stamps, SysEx, the input thread, the bus listed only on request) is
 * told in one place, docs/java.md of the source tree.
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
public final class MMidiDeviceProvider extends MidiDeviceProvider {
    private static final MidiDevice.Info[] NONE = new MidiDevice.Info[0];
    private static int nativeCodeVersion = -1;

    private final boolean available;

    /**
     * Made by {@code MidiSystem} through the service registration in the jar. It loads the native
     * library if it is not loaded yet. If the library cannot be loaded, it logs why (once) and lists
     * no devices.
     */
    public MMidiDeviceProvider() {
        this(DeviceListing.ready());
    }

    /** A provider that lists devices if {@code available}, without loading anything itself. */
    private MMidiDeviceProvider(boolean available) {
        this.available = available;
    }

    @Override
    public MidiDevice.Info[] getDeviceInfo() {
        return available ? DeviceListing.present() : NONE;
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

    /**
     * The native code's version number, asked once. The first question readies the library as a
     * provider's construction does ({@link DeviceListing#ready}). It has to, because a virtual
     * port, whose Info asks for the version, may be the first of the program's devices, and the
     * layer's lines that its opening brings must find the thread that logs them.
     */
    static synchronized int nativeCodeVersion() {
        if (nativeCodeVersion < 0) {
            DeviceListing.ready();
            nativeCodeVersion = askNativeCodeVersion();
        }
        return nativeCodeVersion;
    }

    /**
     * Asks the library that is loaded for its version. An UnsatisfiedLinkError means that it lacks
     * the natives. The native belongs to instances of this class, so one instance that lists
     * nothing serves every call, and asking loads and logs nothing.
     */
    static int askNativeCodeVersion() {
        return Natives.ASKER.nGetNativeCodeVersion();
    }

    /** Made at the first question, which the loader may ask before any provider exists. */
    private static final class Natives { static final MMidiDeviceProvider ASKER = new MMidiDeviceProvider(false); }

    native int nGetNativeCodeVersion();
}
