package tessmidi;

import javax.sound.midi.MetaMessage;
import javax.sound.midi.MidiDeviceReceiver;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.SysexMessage;
import javax.sound.midi.Transmitter;

/**
 * A virtual source: what its receivers are sent comes out of the port, at once and in order. A
 * message longer than {@link #PIECE_LIMIT} bytes (a long SysEx) goes in pieces of that size, and
 * nothing sent through another receiver lands between them. Of a 0xF7 continuation only the
 * bytes after the 0xF7 go out, as for output devices.
 */
final class VirtualSource extends VirtualPort {
    static final int PIECE_LIMIT = 33_000;

    private static final MidiExtension NATIVES = new MidiExtension();

    private final Object sendLock = new Object();

    VirtualSource(String name) {
        super(name, "virtual source");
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
    public Receiver getReceiver() {
        SourceReceiver receiver = new SourceReceiver();
        receivers.add(receiver);
        return receiver;
    }

    @Override
    public Transmitter getTransmitter() throws MidiUnavailableException {
        throw new MidiUnavailableException("tessmidi: the virtual source \"" + getName()
                + "\" has receivers, no transmitters");
    }

    @Override
    long createEndpoint(long clientRef) throws MidiUnavailableException {
        long ref = NATIVES.nSourceCreate(clientRef, getName());
        if (ref == 0) throw new MidiUnavailableException("tessmidi: cannot create the virtual source \"" + getName() + "\"");
        return ref;
    }

    @Override
    void disposeEndpoint(long ref) {
        synchronized (sendLock) {
            NATIVES.nEndpointDispose(ref);
        }
    }

    private void transmit(MidiMessage message) {
        if (message instanceof MetaMessage) return;  // file data, nothing for the wire
        byte[] bytes = message.getMessage();
        int length = message.getLength();
        if (message instanceof SysexMessage && message.getStatus() == SysexMessage.SPECIAL_SYSTEM_EXCLUSIVE) {
            bytes = ((SysexMessage) message).getData();
            length = bytes.length;
        }
        if (length > bytes.length) throw new IllegalArgumentException("tessmidi: message length " + length
                + " exceeds its " + bytes.length + " bytes");
        if (length <= 0) return;
        synchronized (sendLock) {
            long ref = endpointRef();
            if (ref == 0) throw new IllegalStateException("tessmidi: the virtual source \"" + getName() + "\" is closed");
            if (length <= PIECE_LIMIT) {
                NATIVES.nReceived(ref, bytes, length);
                return;
            }
            byte[] piece = new byte[PIECE_LIMIT];
            for (int offset = 0; offset < length; offset += PIECE_LIMIT) {
                int pieceLength = Math.min(PIECE_LIMIT, length - offset);
                System.arraycopy(bytes, offset, piece, 0, pieceLength);
                NATIVES.nReceived(ref, piece, pieceLength);
            }
        }
    }

    private final class SourceReceiver implements MidiDeviceReceiver {
        private volatile boolean closed;

        @Override
        public void send(MidiMessage message, long timeStamp) {
            if (message == null) throw new NullPointerException("message");
            if (closed) throw new IllegalStateException("tessmidi: this receiver is closed");
            transmit(message);
        }

        @Override
        public void close() {
            closed = true;
            receivers.remove(this);
        }

        @Override
        public VirtualSource getMidiDevice() {
            return VirtualSource.this;
        }
    }
}
