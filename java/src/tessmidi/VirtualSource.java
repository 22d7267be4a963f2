package tessmidi;

import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;

/**
 * A virtual source. What its receivers are sent comes out of the port in order, as for output
 * devices. A long SysEx goes in pieces that nothing sent through another receiver lands between,
 * and of a 0xF7 continuation only the bytes after the 0xF7 go out. A message comes out at the time
 * of its stamp on the port's clock, as {@link SendTimes} says, and the native side holds it until
 * then (the bus does, JACK places it at the frame of the time, and ALSA uses the sequencer's
 * queue).
 */
final class VirtualSource extends VirtualPort {
    private static final MidiExtension NATIVES = new MidiExtension();

    private final Object sendLock = new Object();
    private final SendTimes sendTimes = new SendTimes();

    VirtualSource(String name) {
        super(name, "virtual source", true);
    }

    @Override
    long createEndpoint(long clientRef) throws MidiUnavailableException {
        sendTimes.opened();
        long ref = NATIVES.nSourceCreate(clientRef, getName());
        if (ref == 0)
            throw new MidiUnavailableException(
                    "tessmidi: cannot create the virtual source " + quotedName() + refusal(NATIVES));
        return ref;
    }

    @Override
    void disposeEndpoint(long ref) {
        synchronized (sendLock) {
            NATIVES.nEndpointDispose(ref);
        }
    }

    /** Pushes what the receivers send out of the endpoint, and refuses it once the port is closed. */
    private final MessageWire wire = new MessageWire() {
        @Override
        public void sendShort(byte[] bytes, int length) {
            sendLong(bytes, length);
        }

        @Override
        public void sendLong(byte[] bytes, int length) {
            long ref = endpointRef();
            if (ref == 0) throw new IllegalStateException("tessmidi: the " + describe() + " is closed");
            NATIVES.nReceived(ref, bytes, length);
        }

        @Override
        public void sendLongAt(byte[] bytes, int length, long hostNanos) {
            long ref = endpointRef();
            if (ref == 0) throw new IllegalStateException("tessmidi: the " + describe() + " is closed");
            NATIVES.nReceivedAt(ref, bytes, length, hostNanos);
        }
    };

    @Override
    void sendMessage(MidiMessage message, long timeStamp) {
        MessageWire.send(message, sendLock, wire, sendTimes.dueAt(this, timeStamp, nanoTimeAt(0)));
    }
}
