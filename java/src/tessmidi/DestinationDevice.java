package tessmidi;

import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;

/**
 * An output device, which is a CoreMIDI destination that Java sends to.
 *
 * <p>Time stamps. A {@code send(message, t)} with {@code t} later than the device's {@link
 * #getMicrosecondPosition()} plays the message at {@code t} on that clock. JACK places it at the
 * frame of that time, in the cycle that covers it, so a time within the cycle under way is at most
 * one period late. The built-in bus and virtual destinations deliver it at that time, and on macOS
 * CoreMIDI schedules it. A time of {@code -1}, or a time already past, plays at once. A time more
 * than {@link SendTimes#LIMIT_MICROS} (5 s) ahead plays at once too, with one warning per opening
 * of the device, because such a time comes from a clock of the program's own rather than the
 * device's. Sending ahead never blocks and never reorders. Messages with the same or increasing
 * times leave in the order sent, and a message due before one sent ahead of it for later leaves
 * right after that one. A message without a time leaves at once, before those still waiting. When
 * the device closes or the program exits, whatever is still scheduled for JACK goes out at once,
 * and the layer says how many messages left early. It does so because a note-off that never came
 * would leave its note sounding.
 *
 * <p>A short message is one native call. A SysEx (a SysexMessage), and any other message longer
 * than a short one, goes as long messages in pieces of at most {@link
 * MessageWire#LONG_MESSAGE_LIMIT} bytes, sent in order. Of a 0xF7 continuation only the bytes
 * after the 0xF7 are sent, as MIDI files mean them. Sends to one destination are serialised, so
 * nothing lands between the pieces of one SysEx.
 */
final class DestinationDevice extends DeviceBase {
    private static final MidiOutputPort OUTPUT = new MidiOutputPort();
    private static final MidiExtension EXTENSION = new MidiExtension();
    private final SendTimes sendTimes = new SendTimes();

    private final EndpointInfo endpoint;
    /** The device's own output port while it is open, and 0 otherwise. It changes only under the send lock. */
    private volatile long outputPortRef;
    private final MessageWire wire = new MessageWire() {
        @Override
        public void sendShort(byte[] bytes, int length) {
            OUTPUT.nSendShortMessage(bytes, length, openPort(), endpoint.endpointRef);
        }

        @Override
        public void sendLong(byte[] bytes, int length) {
            OUTPUT.nSendLongMessage(bytes, length, openPort(), endpoint.endpointRef);
        }

        @Override
        public void sendLongAt(byte[] bytes, int length, long hostNanos) {
            EXTENSION.nSendAt(openPort(), endpoint.endpointRef, bytes, length, hostNanos);
        }
    };

    DestinationDevice(EndpointInfo endpoint) {
        super(endpoint, "output device", true);
        this.endpoint = endpoint;
    }

    @Override
    void openResources() throws MidiUnavailableException {
        Endpoints.requirePresent(endpoint);
        sendTimes.opened();
        outputPortRef = MidiSession.get().openOutputPort();
    }

    @Override
    void closeResources() {
        long portRef;
        // A message under way still goes out whole, and later sends find the device closed.
        synchronized (endpoint.sendLock) {
            portRef = outputPortRef;
            outputPortRef = 0;
        }
        if (portRef != 0) MidiSession.get().closeOutputPort(portRef);
    }

    /**
     * Returns the port to send through. It is called under the send lock, so a close that came
     * first has already taken the port away, and then the call throws.
     */
    private long openPort() {
        long portRef = outputPortRef;
        if (portRef == 0) throw new IllegalStateException("tessmidi: the " + describe() + " is closed");
        return portRef;
    }

    @Override
    void sendMessage(MidiMessage message, long timeStamp) {
        MessageWire.send(message, endpoint.sendLock, wire, sendTimes.dueAt(this, timeStamp, nanoTimeAt(0)));
    }

    @Override
    public String toString() {
        return endpoint.getName() + " (out)";
    }
}
