package tessmidi;

import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;

/**
 * A virtual destination: what other programs send to the port arrives through the input poller,
 * as from any input device (messages assembled, SysEx whole, time-stamped with this device's
 * microsecond position), to the receiver of each of its transmitters. While open it takes one of
 * the JVM's port indices, which it gives back when it closes.
 */
final class VirtualDestination extends VirtualPort implements InputOwner {
    private static final MidiExtension NATIVES = new MidiExtension();

    private InputSlot slot;  // under this device's lock
    /** From just before the endpoint is made until its dispose begins: input is delivered. */
    private volatile boolean accepting;

    VirtualDestination(String name) {
        super(name, "virtual destination", false);
    }

    @Override
    long createEndpoint(long clientRef) throws MidiUnavailableException {
        // The index is ours before the endpoint exists, so the first input finds its way.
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
        // Once the dispose returns, nothing more enters the index's queue: it can serve another.
        accepting = false;
        NATIVES.nEndpointDispose(ref);
        MidiSession.get().detach(slot, this);
        slot = null;
    }

    /**
     * On the poller thread: the message, which arrived at {@code arrivedAtNanos}, to the
     * receiver of each transmitter, each receiver's failures its own.
     */
    @Override
    public void deliver(MidiMessage message, long arrivedAtNanos) {
        if (!accepting) return;
        InputTransmitter.deliver(transmitters, message, microsecondsSinceOpen(arrivedAtNanos), describe());
    }
}
