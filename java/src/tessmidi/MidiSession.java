package tessmidi;

import javax.sound.midi.MidiUnavailableException;

/**
 * The one CoreMIDI client of this JVM, made when the first device opens and kept until the JVM
 * ends, with its one output port and its input ports.
 *
 * <p>Port indices. Each input port has a port index 0..63 that selects its queue in the native
 * library. An input port cannot be disposed of or disconnected on its own, so once an index has
 * a port connected to a source, it stays with that source: a closed input device leaves its
 * index idle (the poller keeps draining it and throws the input away), and the next device that
 * opens on the same source takes that idle index again, so no new port is made. Hence at most 64
 * input devices can be open at once, and at most 64 different sources can be opened in the life
 * of one JVM.
 */
final class MidiSession {
    static final int PORT_INDEX_COUNT = 64;
    private static final long ATTACH_WAIT_NANOS = 1_000_000_000L;

    private static final MidiSession INSTANCE = new MidiSession();

    private final MidiClient client = new MidiClient();
    private final MidiInputPort inputPorts = new MidiInputPort();
    private long clientRef;
    private long outputPortRef;
    private final InputSlot[] slots = new InputSlot[PORT_INDEX_COUNT];
    private InputPoller poller;

    private MidiSession() {}

    static MidiSession get() {
        return INSTANCE;
    }

    /** The output port that every output device sends through. */
    synchronized long outputPort() throws MidiUnavailableException {
        if (outputPortRef == 0) {
            outputPortRef = client.nOutputPortCreate(clientRef(), "tessmidi out", 0);
            if (outputPortRef == 0) throw new MidiUnavailableException("tessmidi: cannot create a CoreMIDI output port");
        }
        return outputPortRef;
    }

    /**
     * Gives the device a port index connected to its source and waits until the poller delivers
     * to it, with nothing older than this call.
     */
    InputSlot attach(SourceDevice device) throws MidiUnavailableException {
        InputSlot slot;
        long serial;
        synchronized (this) {
            slot = claimSlot(device.endpoint().endpointRef);
            serial = slot.request(device);
        }
        if (poller.isPollerThread()) {
            poller.applyNow(slot);
            return slot;
        }
        poller.wake();
        // The poller answers within a millisecond or so. The wait is bounded all the same: a
        // receiver running on the poller thread that blocks on this device's lock must not hang
        // both; the request is then applied as soon as the poller is free again.
        boolean interrupted = false;
        long deadline = System.nanoTime() + ATTACH_WAIT_NANOS;
        while (!slot.isApplied(serial) && System.nanoTime() < deadline) {
            try {
                slot.awaitApplied(serial, 10);
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
        return slot;
    }

    /** The device no longer takes input; its index goes idle, drained by the poller. */
    void detach(InputSlot slot) {
        synchronized (this) {
            slot.request(null);
        }
        poller.wake();
    }

    private InputSlot claimSlot(long sourceRef) throws MidiUnavailableException {
        int claimed = 0;
        for (InputSlot slot : slots) {
            if (slot == null) continue;
            if (slot.isClaimed()) claimed++;
            else if (slot.sourceRef == sourceRef) return slot;
        }
        for (int index = 0; index < PORT_INDEX_COUNT; index++) {
            if (slots[index] != null) continue;
            long portRef = client.nInputPortCreate(clientRef(), "tessmidi in " + index, index);
            if (portRef == 0) throw new MidiUnavailableException("tessmidi: cannot create a CoreMIDI input port");
            inputPorts.nPortConnectSource(portRef, sourceRef);
            InputSlot slot = new InputSlot(index, portRef, sourceRef);
            slots[index] = slot;
            if (poller == null) poller = InputPoller.start();
            poller.add(slot);
            return slot;
        }
        if (claimed == PORT_INDEX_COUNT) {
            throw new MidiUnavailableException(
                    "tessmidi: " + PORT_INDEX_COUNT + " input devices are open already, the most one JVM can have");
        }
        throw new MidiUnavailableException("tessmidi: all " + PORT_INDEX_COUNT
                + " input port indices of this JVM are bound to other sources (" + claimed
                + " of them open); an input port cannot be disconnected from its source");
    }

    private long clientRef() throws MidiUnavailableException {
        if (clientRef == 0) {
            clientRef = client.nMIDIClientCreate("tessmidi");
            if (clientRef == 0) throw new MidiUnavailableException("tessmidi: cannot create a CoreMIDI client");
        }
        return clientRef;
    }
}
