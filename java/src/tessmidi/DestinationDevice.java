package tessmidi;

import javax.sound.midi.MetaMessage;
import javax.sound.midi.MidiDeviceReceiver;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.SysexMessage;
import javax.sound.midi.Transmitter;

/**
 * An output device: a CoreMIDI destination that Java sends to. Messages go out at once (time
 * stamps are not used). A short message is one native call. A SysEx (a SysexMessage; of a 0xF7
 * continuation only the bytes after the 0xF7, as MIDI files mean them), or any other message
 * longer than a short one, goes as long messages in pieces of at most {@link #LONG_MESSAGE_LIMIT}
 * bytes, sent in order. Sends to one destination are serialised, so nothing lands between the
 * pieces of one SysEx.
 */
final class DestinationDevice extends EndpointDevice {
    /** The most bytes that one short or long message native sends. */
    static final int SHORT_MESSAGE_LIMIT = 32;
    static final int LONG_MESSAGE_LIMIT = 33_000;

    private static final MidiOutputPort OUTPUT = new MidiOutputPort();

    private volatile long outputPortRef;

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
        outputPortRef = MidiSession.get().outputPort();
    }

    @Override
    void closeEndpoint() {}

    private void transmit(MidiMessage message) {
        if (message instanceof MetaMessage) return;  // file data, nothing for the wire
        byte[] bytes = message.getMessage();
        int length = message.getLength();
        if (length > bytes.length) {
            throw new IllegalArgumentException("tessmidi: the message claims " + length + " bytes but holds "
                    + bytes.length + "; nothing was sent");
        }
        if (message instanceof SysexMessage && message.getStatus() == SysexMessage.SPECIAL_SYSTEM_EXCLUSIVE) {
            // A continuation (or escape): its 0xF7 marks the message kind, the wire gets the rest.
            bytes = ((SysexMessage) message).getData();
            length = bytes.length;
        }
        if (length <= 0) return;
        long destination = endpoint().endpointRef;
        long port = outputPortRef;
        synchronized (endpoint().sendLock) {
            if (!(message instanceof SysexMessage) && length <= SHORT_MESSAGE_LIMIT) {
                OUTPUT.nSendShortMessage(bytes, length, port, destination);
            } else if (length <= LONG_MESSAGE_LIMIT) {
                OUTPUT.nSendLongMessage(bytes, length, port, destination);
            } else {
                byte[] piece = new byte[LONG_MESSAGE_LIMIT];
                for (int offset = 0; offset < length; offset += LONG_MESSAGE_LIMIT) {
                    int pieceLength = Math.min(LONG_MESSAGE_LIMIT, length - offset);
                    System.arraycopy(bytes, offset, piece, 0, pieceLength);
                    OUTPUT.nSendLongMessage(piece, pieceLength, port, destination);
                }
            }
        }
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
            transmit(message);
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
