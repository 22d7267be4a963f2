package tessmidi;

import javax.sound.midi.MidiUnavailableException;

/**
 * Makes MIDI ports of this program's own, which other programs see and connect to (jack_connect,
 * aconnect, a patchbay), as virtual endpoints are on macOS. javax.sound.midi has no way to make
 * one, so these methods give an open {@link javax.sound.midi.MidiDevice} for each.
 *
 * <p>While the port is open, {@code MidiSystem} also lists it among this JVM's own devices, once
 * and under its name, as CoreMIDI lists every client's virtual endpoints. A virtual source shows
 * as an input device, and a virtual destination as an output device.
 *
 * <pre>{@code
 * VirtualPort out = VirtualPorts.openSource("Java Out"); // others read from it
 * out.getReceiver().send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100), -1);
 *
 * VirtualPort in = VirtualPorts.openDestination("Java In"); // others send to it
 * in.getTransmitter().setReceiver(receiver);
 * System.out.println(in.getPublishedNames()); // [JACK port Program:Java In, ALSA port tessmidi:Java In (128:2)]
 * }</pre>
 *
 * <p>Names. A name may not hold control characters or lone surrogates; such a name throws an
 * {@code IllegalArgumentException}. Where JACK is there (its library installed), a port that JACK
 * could never have is refused with a {@code MidiUnavailableException} that says why. JACK cannot
 * have an empty name, or a name of the form {@code ~in_N} or {@code ~out_N}, because those are the
 * names of the JACK ports that carry this library's device traffic, which no program lists as
 * devices. Nor can it have a name longer than JACK keeps whole. That limit is on its full name
 * {@code client:name}, at most 255 bytes, counted with room for the client name and a
 * {@code " 16"}. A second port of one name is published as {@code "name 2"}, and so on up to
 * {@code "name 16"}; a 17th is refused. A JVM publishes at most 64 virtual sources and 64 virtual
 * destinations in JACK at a time, apart from the 64 JACK ports each way that its devices may use.
 * A port made while no JACK server runs is published once one does, as far as those limits allow,
 * and the log says what does not fit.
 */
public final class VirtualPorts {
    private VirtualPorts() {}

    /**
     * Opens a new source called {@code name}. What the program sends to the device's receivers
     * comes out of it, in order, SysEx of any length included. A message stamped at or after the
     * port's {@code getMicrosecondPosition()} comes out at that time, as from an output device. A
     * stamp of {@code -1} or a time already past comes out at once, and so does a time more than
     * 5 s ahead, with one warning.
     *
     * @param name the port's name, as other programs will see it
     * @return the open source; close it to remove the port
     * @throws IllegalArgumentException if the name holds a control character or a lone surrogate
     * @throws MidiUnavailableException if the native library is missing or the port cannot be made
     *     (the message says why; see the names above)
     */
    public static VirtualPort openSource(String name) throws MidiUnavailableException {
        VirtualPort port = new VirtualSource(name);
        port.open();
        return port;
    }

    /**
     * Opens a new destination called {@code name}. What other programs send to it reaches the
     * receivers of the device's transmitters, as input from any other device does.
     *
     * @param name the port's name, as other programs will see it
     * @return the open destination; close it to remove the port
     * @throws IllegalArgumentException if the name holds a control character or a lone surrogate
     * @throws MidiUnavailableException if the native library is missing, the port cannot be made
     *     (the message says why; see the names above) or all of this JVM's input port indices are
     *     taken
     */
    public static VirtualPort openDestination(String name) throws MidiUnavailableException {
        VirtualPort port = new VirtualDestination(name);
        port.open();
        return port;
    }
}
