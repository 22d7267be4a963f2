package tessmidi;

import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;

/**
 * A virtual destination. What other programs send to the port reaches the receiver of each of its
 * transmitters through the input poller, as from any input device. The messages are assembled,
 * SysEx comes whole, and the time stamps are this device's microsecond position. While it is open
 * it takes one of the JVM's port indices, which it gives back when it closes.
 */
final class VirtualDestination extends VirtualPort implements InputOwner {
    private static final MidiExtension NATIVES = new MidiExtension();

    private InputSlot slot;  // guarded by this device's lock
    /** Input is delivered while this is true, from just before the endpoint is made until its dispose begins. */
    private volatile boolean accepting;

    VirtualDestination(String name) {
        super(name, "virtual destination", false);
    }

    @Override
    long createEndpoint(long clientRef) throws MidiUnavailableException {
        // The index is claimed before the endpoint exists, so that the first input finds its way.
        InputSlot claimed = MidiSession.get().attachVirtual(this, getName());
        accepting = true;
        long ref = NATIVES.nDestinationCreate(clientRef, getName(), claimed.portIndex);
        if (ref == 0) {
            String why = refusal(NATIVES);
            accepting = false;
            MidiSession.get().detach(claimed, this);
            throw new MidiUnavailableException("tessmidi: cannot create the virtual destination " + quotedName() + why);
        }
        slot = claimed;
        return ref;
    }

    @Override
    void disposeEndpoint(long ref) {
        // Once the dispose returns, nothing more enters the index's queue, so the index can serve
        // another port.
        accepting = false;
        NATIVES.nEndpointDispose(ref);
        MidiSession.get().detach(slot, this);
        slot = null;
    }

    /**
     * Hands the message, which arrived at {@code arrivedAtNanos}, to the receiver of each
     * transmitter. It runs on the poller thread, and a receiver that fails affects no other.
     */
    @Override
    public void deliver(MidiMessage message, long arrivedAtNanos) {
        if (!accepting) return;
        InputTransmitter.deliver(transmitters, message, microsecondsSinceOpen(arrivedAtNanos), describe());
    }
}
