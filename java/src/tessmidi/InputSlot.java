package tessmidi;

/**
 * One port index: the input port made for it, connected to one source for the rest of the JVM's
 * life (there is no way to dispose of one port or to disconnect a source), and the input device
 * that owns it now, if any. While no device owns it the poller still drains its queue and throws
 * the input away, so that a source that keeps sending never overflows the queue.
 *
 * <p>Owner changes are requests that the poller applies, because only the poller may take from
 * the queue: it then discards what waits, so a device that opens sees nothing older than itself.
 */
final class InputSlot {
    final int portIndex;
    final long portRef;
    final long sourceRef;

    /** Written under MidiSession's lock; the poller applies it. */
    private volatile SourceDevice requestedOwner;
    private volatile long requestSerial;

    // The poller's own state.
    private SourceDevice owner;
    private long pollerSerial;
    private final MessageAssembler assembler;

    // For the threads that wait until a request has been applied.
    private final Object applied = new Object();
    private long appliedSerial;

    InputSlot(int portIndex, long portRef, long sourceRef) {
        this.portIndex = portIndex;
        this.portRef = portRef;
        this.sourceRef = sourceRef;
        this.assembler = new MessageAssembler((message, timeStamp) -> owner.deliver(message, timeStamp));
    }

    /** Asks for a new owner (null: none); the poller applies it. Returns the request's serial. */
    synchronized long request(SourceDevice newOwner) {
        requestedOwner = newOwner;
        return ++requestSerial;
    }

    /** Whether a device owns the slot or has asked for it. */
    boolean isClaimed() {
        return requestedOwner != null;
    }

    boolean isApplied(long serial) {
        synchronized (applied) {
            return appliedSerial >= serial;
        }
    }

    /** Waits up to {@code millis} for the poller to apply the request with this serial. */
    void awaitApplied(long serial, long millis) throws InterruptedException {
        synchronized (applied) {
            if (appliedSerial < serial) applied.wait(millis);
        }
    }

    // ---- poller thread only ----

    /** Applies a pending owner change, discarding whatever input waits. */
    void applyRequest(MMidiTransmitter queues) {
        long serial = requestSerial;
        if (serial == pollerSerial) return;
        SourceDevice next = requestedOwner;
        // A queue holds at most 64 entries, and more arrive at most every 32 µs or so, so this
        // ends; the bound only guards against the unforeseen.
        for (int i = 0; i < 1024 && queues.nGetMidiData(portIndex) != null; i++) continue;
        assembler.reset();
        owner = next;
        pollerSerial = serial;
        synchronized (applied) {
            appliedSerial = serial;
            applied.notifyAll();
        }
    }

    /**
     * Takes up to {@code maxEntries} waiting entries and delivers their messages to the owner, or
     * drops them if there is none. Returns whether anything was waiting.
     */
    boolean drain(MMidiTransmitter queues, int maxEntries) {
        boolean any = false;
        for (int i = 0; i < maxEntries; i++) {
            byte[] entry = queues.nGetMidiData(portIndex);
            if (entry == null) break;
            any = true;
            SourceDevice current = owner;
            if (current != null) assembler.accept(entry, current.getMicrosecondPosition());
        }
        return any;
    }
}
