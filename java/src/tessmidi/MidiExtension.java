package tessmidi;

/**
 * The natives beyond the fifteen of the seven peer classes: virtual endpoints that other programs
 * see, word of endpoints that come and go, the disposal of a port, the input thread's wait for
 * input, the arrival times of input and output at a given time. References cross as for the
 * others (sign-extended 32 bits, 0 for none); statuses are CoreMIDI's (0 for success).
 */
class MidiExtension {
    static {
        NativeLibrary.load();
    }

    /** A virtual source of the client, called {@code jName}; 0 if none was made. */
    native long nSourceCreate(long jClientRef, String jName);

    /** A virtual destination whose input fills the queue of {@code jPortIndex}; 0 if none was made. */
    native long nDestinationCreate(long jClientRef, String jName, int jPortIndex);

    /**
     * Why this thread's latest {@link #nSourceCreate} or {@link #nDestinationCreate} made nothing,
     * in the layer's words; null where nothing was said (and on macOS).
     */
    native String nVirtualRefusal();

    native int nEndpointDispose(long jEndpointRef);

    /** Disposes of a port of the client (an output device's, at its close). */
    native int nPortDispose(long jPortRef);

    /** Pushes up to 33,000 bytes out of a virtual source, as one packet. */
    native int nReceived(long jSourceRef, byte[] jBytes, int jLength);

    /**
     * Pushes up to 33,000 bytes out of a virtual source as one packet that is due at {@code
     * jHostNanos} on the host clock (0: now); returns CoreMIDI's status.
     */
    native int nReceivedAt(long jSourceRef, byte[] jBytes, int jLength, long jHostNanos);

    /** A client whose notifications of setup changes nAwaitSetupChange counts; 0 if none was made. */
    native long nWatchingClientCreate(String jName);

    /**
     * Waits up to {@code jTimeoutMillis} until the count of notifications differs from {@code
     * jSeen}, and returns it (at once with a timeout of 0).
     */
    native long nAwaitSetupChange(long jSeen, int jTimeoutMillis);

    /** The host clock now, in nanoseconds: the clock of every time stamp below. */
    native long nHostNanos();

    /**
     * The arrival times of the entry that {@code MMidiTransmitter.nGetMidiData(jPortIndex)} took
     * last: pairs of a byte offset into the entry and the host time (nanoseconds) at which the bytes
     * from there on arrived, as many pairs as {@code jPairs} holds. Returns how many pairs the entry
     * has (0 when its time is not known).
     */
    native int nTakenTimes(int jPortIndex, long[] jPairs);

    /**
     * Sends up to 33,000 bytes as one packet that is due at {@code jHostNanos} on the host clock
     * (0: now), through an output port to a destination; returns CoreMIDI's status.
     */
    native int nSendAt(long jOutputPortRef, long jDestination, byte[] jBytes, int jLength, long jHostNanos);

    /**
     * Waits until input may have arrived: until the native count of entries stored into any queue
     * (and of {@link #nWakeInput} calls) differs from {@code jSeen}, or {@code jTimeoutMillis} have
     * passed (no deadline when negative), and returns the count. A {@code jSeen} of -1 returns the
     * count at once. Whatever is stored after the count was read raises it, so a thread that takes
     * what the queues hold after reading the count, and then waits with it, misses nothing.
     */
    native long nAwaitInput(long jSeen, int jTimeoutMillis);

    /** Raises the count, so that a thread in nAwaitInput returns (the set of inputs changed). */
    native void nWakeInput();

    /**
     * The JVM is ending: the read callback stores no more input from now on, so that input that
     * nobody will take any more fills no queue and is not reported as lost; and nAwaitSetupChange
     * returns at once from now on, so that the watcher's thread leaves native code.
     */
    native void nJvmEnding();
}
