package tessmidi;

/**
 * The natives beyond the fifteen of the seven peer classes. They make virtual endpoints that other
 * programs see, give word of endpoints that come and go, dispose of a port, let the input thread
 * wait for input, tell when input arrived, and send output at a given time.
 * References cross as for the others, as sign-extended 32 bits with 0 for none. Statuses are
 * CoreMIDI's, with 0 for success.
 */
class MidiExtension {
    static {
        NativeLibrary.load();
    }

    /** Makes a virtual source of the client, called {@code jName}, and returns 0 if none was made. */
    native long nSourceCreate(long jClientRef, String jName);

    /** Makes a virtual destination whose input fills the queue of {@code jPortIndex}; 0 means none was made. */
    native long nDestinationCreate(long jClientRef, String jName, int jPortIndex);

    /**
     * Why this thread's latest {@link #nSourceCreate} or {@link #nDestinationCreate} made nothing,
     * in the layer's words. It is null where the layer said nothing, and always on macOS.
     */
    native String nVirtualRefusal();

    native int nEndpointDispose(long jEndpointRef);

    /** Disposes of a port of the client (an output device's, at its close). */
    native int nPortDispose(long jPortRef);

    /** Pushes up to 33,000 bytes out of a virtual source, as one packet. */
    native int nReceived(long jSourceRef, byte[] jBytes, int jLength);

    /**
     * Pushes up to 33,000 bytes out of a virtual source as one packet that is due at {@code
     * jHostNanos} on the host clock, where 0 means now. It returns CoreMIDI's status.
     */
    native int nReceivedAt(long jSourceRef, byte[] jBytes, int jLength, long jHostNanos);

    /** Makes a client whose notifications of setup changes nAwaitSetupChange counts; 0 means none was made. */
    native long nWatchingClientCreate(String jName);

    /**
     * Waits up to {@code jTimeoutMillis} until the count of notifications differs from {@code
     * jSeen}, and returns the count. With a timeout of 0 it returns at once.
     */
    native long nAwaitSetupChange(long jSeen, int jTimeoutMillis);

    /** The host clock now, in nanoseconds. Every time stamp below is on this clock. */
    native long nHostNanos();

    /**
     * The arrival times of the entry that {@code MMidiTransmitter.nGetMidiData(jPortIndex)} took
     * last. It fills {@code jPairs} with as many pairs as it holds, each of a byte offset into the
     * entry and the host time (nanoseconds) at which the bytes from there on arrived. It returns how
     * many pairs the entry has, which is 0 when its time is not known.
     */
    native int nTakenTimes(int jPortIndex, long[] jPairs);

    /**
     * Sends up to 33,000 bytes as one packet that is due at {@code jHostNanos} on the host clock
     * (0 means now), through an output port to a destination. It returns CoreMIDI's status.
     */
    native int nSendAt(long jOutputPortRef, long jDestination, byte[] jBytes, int jLength, long jHostNanos);

    /**
     * Waits until input may have arrived, and returns the count. It waits until the native count of
     * entries stored into any queue (and of {@link #nWakeInput} calls) differs from {@code jSeen},
     * or until {@code jTimeoutMillis} have passed; a negative timeout sets no deadline. A {@code
     * jSeen} of -1 returns the count at once. Whatever is stored after the count was read raises
     * it, so a thread that takes what the queues hold after reading the count, and then waits with
     * it, misses nothing.
     */
    native long nAwaitInput(long jSeen, int jTimeoutMillis);

    /** Raises the count, so that a thread in nAwaitInput returns because the set of inputs changed. */
    native void nWakeInput();

    /**
     * Tells the native side that the JVM is ending. From now on the read callback stores no more
     * input, so that input that nobody will take any more fills no queue and is not reported as
     * lost. nAwaitSetupChange returns at once from now on too, so that the watcher's thread leaves
     * native code.
     */
    native void nJvmEnding();
}
