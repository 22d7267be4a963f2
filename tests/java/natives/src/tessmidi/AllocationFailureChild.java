package tessmidi;

import java.util.Arrays;
import tessmidi.support.PortIndices;

/**
 * Fills its small heap until not even a small array fits, then polls an
 * entry: the array for it cannot be made. Prints what it saw; the parent
 * test judges it.
 */
public final class AllocationFailureChild {
    private static final int INDEX = PortIndices.ALLOCATION_FAILURE;
    private static final int LENGTH = 30_000;

    private AllocationFailureChild() {}

    private static Object[] hog;

    public static void main(String[] args) throws InterruptedException {
        Bus bus = new Bus("allocation failure", INDEX);
        byte[] sysex = new byte[LENGTH];
        for (int i = 1; i < LENGTH - 1; i++) sysex[i] = (byte) (i % 127);
        sysex[0] = (byte) 0xF0;
        sysex[LENGTH - 1] = (byte) 0xF7;
        Bus.OUTPUT.nSendLongMessage(sysex, LENGTH, bus.out, Bus.destination());

        MMidiTransmitter transmitter = new MMidiTransmitter();
        long deadline = System.nanoTime() + 20_000_000_000L;
        while (transmitter.nGetMidiCount(INDEX) == 0 && System.nanoTime() < deadline) Thread.sleep(1);
        int countBefore = transmitter.nGetMidiCount(INDEX);

        boolean failed = false;
        byte[] taken = null;
        // Bind the native now: binding it on a full heap would fail before it ran.
        transmitter.nGetMidiData(PortIndices.ALLOCATION_FAILURE_EMPTY);
        fillHeap();
        try {
            taken = transmitter.nGetMidiData(INDEX);
        } catch (OutOfMemoryError expected) {
            failed = true;
        }
        hog = null;
        System.gc();

        System.out.println("count before: " + countBefore);
        System.out.println(
                "allocation failed: " + failed + (taken != null ? ", yet got " + taken.length + " bytes" : ""));
        System.out.println("count after: " + transmitter.nGetMidiCount(INDEX));
        byte[] entry = transmitter.nGetMidiData(INDEX);
        boolean whole = entry != null && entry.length >= LENGTH && Arrays.equals(Arrays.copyOf(entry, LENGTH), sysex);
        System.out.println("entry kept whole: " + whole);
        bus.close();
        System.out.flush();
    }

    /** Holds arrays of ever smaller sizes until none fits. */
    private static void fillHeap() {
        for (int size = 1 << 20; size >= 16; size /= 4) {
            try {
                for (;;) hog = new Object[] {hog, new byte[size]};
            } catch (OutOfMemoryError full) {
                // next, smaller size
            }
        }
    }
}
