package tessmidi;

import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.Transmitter;

/**
 * A MIDI port that this program publishes for others, either a virtual source or a virtual
 * destination, made by {@link VirtualPorts}. While it is open, other programs see a port of its
 * name (in JACK, in the ALSA sequencer, in CoreMIDI on macOS) and connect to it themselves. {@link
 * #close()} removes the port, and {@link #open()} makes it again.
 *
 * <p>A virtual source has receivers. What it is sent comes out of its port in order, SysEx of any
 * length included, in pieces of 33,000 bytes that nothing else lands between. It comes out at once
 * or at its time stamp on the port's clock, as for an output device (see {@link
 * VirtualPorts#openSource}). A virtual destination has transmitters. What other programs send to
 * its port reaches their receivers on the input thread, like the input of any device, with SysEx
 * whole and time stamps in microseconds since the port's own {@code open()}. A destination takes
 * one of the 64 input port indices while it is open and gives it back at {@code close()}.
 *
 * <p>The port is a JACK port of this program's JACK clients and a port of the ALSA sequencer
 * client {@code tessmidi} (readable for a source, writable for a destination), each wherever
 * that system runs. On macOS it is a CoreMIDI virtual endpoint. Nobody is connected to it at
 * first; other programs connect themselves ({@code jack_connect}, {@code aconnect}, a patchbay,
 * PipeWire's graph). Sends reach the ALSA port's readers at the pace they read, so nothing is
 * dropped on the way.
 *
 * <pre>{@code
 * VirtualPort in = VirtualPorts.openDestination("Java In");
 * in.getTransmitter().setReceiver(receiver);
 * for (String where : in.getPublishedNames()) System.out.println(where); // JACK port Program:Java In
 * // ... jack_connect Sequencer:out "Program:Java In" in another terminal ...
 * in.close(); // the port is gone
 * }</pre>
 *
 * <p>A JACK server that goes away takes the JACK port along. While any virtual port is open, the
 * library then looks for the server by itself, so the program need not list devices. Within about
 * a second of the server's new start the ports are there again, under the names they had unless
 * another client took them, and one line on the logger {@code tessmidi} says so. Other programs
 * connect again themselves. What a virtual source is sent while no server is there reaches no JACK
 * port. The library counts it, and one warning says how many bytes were not sent, when a server is
 * joined again, at the last close, or at exit. If a server stopped answering (stopped with
 * SIGSTOP, or wedged), {@link #close()} still returns, and the program still exits, within about
 * 2 s, with one line saying how many bytes its JACK port did not get out.
 */
public abstract class VirtualPort extends DeviceBase {
    private static final String PUBLISHED_NAMES = "tessmidiPublishedNames";

    private final String name;
    private volatile long endpointRef;  // 0 while closed

    /** A port that Java sends to through receivers ({@code hasReceivers}), or one that it hears. */
    VirtualPort(String name, String kind, boolean hasReceivers) {
        super(new PortInfo(checkName(name, kind), kind), kind, hasReceivers);
        this.name = name;
    }

    /**
     * Refuses a name that no system can show as a port's name. A control character splits or
     * garbles the lines of every listing (a newline would split {@link #getPublishedNames()}), and
     * a lone surrogate has no UTF-8. It returns the name that it let through.
     */
    private static String checkName(String name, String kind) {
        if (name == null) throw new NullPointerException("name");
        for (int i = 0; i < name.length(); i++) {
            char c = name.charAt(i);
            String what = null;
            if (Character.isISOControl(c)) {
                what = String.format("the control character U+%04X", (int) c);
            } else if (Character.isHighSurrogate(c) && i + 1 < name.length()
                    && Character.isLowSurrogate(name.charAt(i + 1))) {
                i++;
            } else if (Character.isSurrogate(c)) {
                what = String.format("the lone surrogate U+%04X", (int) c);
            }
            if (what != null)
                throw new IllegalArgumentException(
                        "tessmidi: the name of a " + kind + " may not hold " + what + " (at index " + i + ")");
        }
        return name;
    }

    /** The name in quotes for a message. A name of more than 64 characters is cut short. */
    final String quotedName() {
        if (name.codePointCount(0, name.length()) <= 64) return "\"" + name + "\"";
        return "\"" + name.substring(0, name.offsetByCodePoints(0, 64)) + "...\" (" + name.length() + " characters)";
    }

    /**
     * Says why the native side made no endpoint, for the message of the exception. It returns
     * ": " and the reason, or "" when the native side gave none.
     */
    static String refusal(MidiExtension natives) {
        String why = natives.nVirtualRefusal();
        return why == null || why.isEmpty() ? "" : ": " + why;
    }

    /**
     * The name that this port was asked to have.
     *
     * @return the name given to {@link VirtualPorts}
     */
    public final String getName() {
        return name;
    }

    /**
     * Where other programs see the port now, one entry per system, in that system's words, such as
     * {@code "JACK port Program:Java In"} and {@code "ALSA port tessmidi:Java In (128:1)"}. It may
     * change while the port is open, for instance when a JACK server starts, or starts again,
     * later. The list is empty while the port is closed, and where the port is known to CoreMIDI
     * only, under its name.
     *
     * @return the names, one per system, unmodifiable
     */
    public final List<String> getPublishedNames() {
        long ref = endpointRef;
        String names = ref == 0 ? null : new MidiEndpoint().nGetStringProperty(ref, PUBLISHED_NAMES, null);
        return names == null || names.isEmpty() ? Collections.<String>emptyList()
                                                : Collections.unmodifiableList(Arrays.asList(names.split("\n")));
    }

    // These have been public and final since the first release. They are declared here again,
    // rather than only inherited, so that they keep those modifiers and stay callable through
    // reflection from other packages, which a method declared in a package-private class is not.

    @Override
    public final Info getDeviceInfo() {
        return super.getDeviceInfo();
    }

    @Override
    public final void open() throws MidiUnavailableException {
        super.open();
    }

    @Override
    public final void close() {
        super.close();
    }

    @Override
    public final boolean isOpen() {
        return super.isOpen();
    }

    /** Microseconds since the port was opened, or -1 while it is closed. */
    @Override
    public final long getMicrosecondPosition() {
        return super.getMicrosecondPosition();
    }

    @Override
    public final List<Receiver> getReceivers() {
        return super.getReceivers();
    }

    @Override
    public final List<Transmitter> getTransmitters() {
        return super.getTransmitters();
    }

    @Override
    public String toString() {
        return describe();
    }

    @Override
    final void openResources() throws MidiUnavailableException {
        endpointRef = createEndpoint(MidiSession.get().client());
    }

    @Override
    final void closeResources() {
        long ref = endpointRef;
        endpointRef = 0;
        disposeEndpoint(ref);
    }

    /** The endpoint's reference while open, else 0. */
    final long endpointRef() {
        return endpointRef;
    }

    /** Makes the endpoint on the client and returns its reference. It runs under this device's lock. */
    abstract long createEndpoint(long clientRef) throws MidiUnavailableException;

    /**
     * Disposes of the endpoint, so that nothing of it reaches Java once this returns. It runs under
     * this device's lock.
     */
    abstract void disposeEndpoint(long ref);

    private static final class PortInfo extends Info {
        PortInfo(String name, String kind) {
            super(name, "tessmidi", kind, Integer.toString(MMidiDeviceProvider.nativeCodeVersion()));
        }
    }
}
