package tessmidi;

import javax.sound.midi.MidiDeviceReceiver;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.Transmitter;

/**
 * An output device: a CoreMIDI destination that Java sends to. Messages go out at once (time
 * stamps are not used). A short message is one native call. A SysEx (a SysexMessage; of a 0xF7
 * continuation only the bytes after the 0xF7, as MIDI files mean them), or any other message
 * longer than a short one, goes as long messages in pieces of at most
 * {@link MessageWire#LONG_MESSAGE_LIMIT} bytes, sent in order. Sends to one destination are serialised, so nothing
 * lands between the pieces of one SysEx.
 */
final class DestinationDevice extends EndpointDevice {
    private static final MidiOutputPort OUTPUT = new MidiOutputPort();

    /** The device's own output port while it is open, else 0; changed under the send lock. */
    private volatile long outputPortRef;
    private final MessageWire wire = new MessageWire() {
        @Override
        public void sendShort(byte[] bytes, int length) {
            OUTPUT.nSendShortMessage(bytes, length, openPort(), endpoint().endpointRef);
        }

        @Override
        public void sendLong(byte[] bytes, int length) {
            OUTPUT.nSendLongMessage(bytes, length, openPort(), endpoint().endpointRef);
        }
    };

    DestinationDevice(EndpointInfo info) {
        super(info);
    }

    @Override
    public int getMaxReceivers() {
        return -1;
    }

    @Override
    public int getMaxTransmitters() {
        return 0;
    }

    @Override
    public Receiver getReceiver() throws MidiUnavailableException {
        DestinationReceiver receiver = new DestinationReceiver(openImplicitlyIfMidiSystemAsks("getReceiver"));
        receivers.add(receiver);
        return receiver;
    }

    @Override
    public Transmitter getTransmitter() throws MidiUnavailableException {
        throw new MidiUnavailableException("tessmidi: \"" + getDeviceInfo().getName()
                + "\" is an output device; it has receivers, no transmitters");
    }

    @Override
    void openEndpoint() throws MidiUnavailableException {
        outputPortRef = MidiSession.get().openOutputPort();
    }

    @Override
    void closeEndpoint() {
        long portRef;
        // A message under way goes whole; later sends find the device closed.
        synchronized (endpoint().sendLock) {
            portRef = outputPortRef;
            outputPortRef = 0;
        }
        if (portRef != 0) MidiSession.get().closeOutputPort(portRef);
    }

    /** The port to send through, under the send lock: after a close that came first, none. */
    private long openPort() {
        long portRef = outputPortRef;
        if (portRef == 0) throw new IllegalStateException("tessmidi: \"" + getDeviceInfo().getName() + "\" is closed");
        return portRef;
    }

    private final class DestinationReceiver implements MidiDeviceReceiver {
        private final boolean openedDevice;
        private volatile boolean closed;

        DestinationReceiver(boolean openedDevice) {
            this.openedDevice = openedDevice;
        }

        @Override
        public void send(MidiMessage message, long timeStamp) {
            if (message == null) throw new NullPointerException("message");
            if (closed) throw new IllegalStateException("tessmidi: this receiver is closed");
            if (!isOpen()) throw new IllegalStateException("tessmidi: \"" + getDeviceInfo().getName() + "\" is closed");
            MessageWire.send(message, endpoint().sendLock, wire);
        }

        @Override
        public void close() {
            if (closed) return;
            closed = true;
            receivers.remove(this);
            if (openedDevice) implicitUserClosed();
        }

        @Override
        public DestinationDevice getMidiDevice() {
            return DestinationDevice.this;
        }
    }
}
