package tessmidi;

/**
 * The host clock of the native side (the clock of MIDI time stamps) as seen from
 * System.nanoTime(). Where both read the same clock, as on Linux, the offset is 0 within a
 * microsecond. Elsewhere it is measured once, from the closest of a few readings taken between two
 * of System.nanoTime().
 */
final class HostClock {
    private static final MidiExtension NATIVE = new MidiExtension();
    private static final int READINGS = 16;
    /** System.nanoTime() minus the host clock's nanoseconds. */
    private static final long OFFSET = measureOffset();

    private HostClock() {}

    private static long measureOffset() {
        long best = Long.MAX_VALUE;
        long offset = 0;
        for (int i = 0; i < READINGS; i++) {
            long before = System.nanoTime();
            long host = NATIVE.nHostNanos();
            long after = System.nanoTime();
            if (after - before < best) {
                best = after - before;
                offset = before + (after - before) / 2 - host;
            }
        }
        return offset;
    }

    /** The System.nanoTime() of a host time. */
    static long toNanoTime(long hostNanos) {
        return hostNanos + OFFSET;
    }

    /** The host time of a System.nanoTime(). */
    static long toHostNanos(long nanoTime) {
        return nanoTime - OFFSET;
    }
}
