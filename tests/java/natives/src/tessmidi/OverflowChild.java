package tessmidi;

import tessmidi.support.PortIndices;

/**
 * Sends more separate messages than a queue holds while nobody polls, then
 * drains the queue and prints how many entries it held. The bus makes its
 * sender wait for room at first; a consumer that makes none for a second is
 * deemed stuck, and the queue drops what comes with its overflow warning.
 */
public final class OverflowChild {
    private static final int INDEX = PortIndices.OVERFLOW;

    private OverflowChild() {}

    public static void main(String[] args) throws InterruptedException {
        int entries = 0;
        try (Bus bus = new Bus("overflow", INDEX)) {
            byte[] note = {(byte) 0x90, 60, 100};
            for (int i = 0; i < 100; i++) {
                bus.sendShort(note);
                // Longer than the layer's pacing interval: one entry per message.
                Thread.sleep(1);
            }
            Thread.sleep(1500);
            while (Bus.TRANSMITTER.nGetMidiData(INDEX) != null) entries++;
        }
        System.out.println("entries: " + entries);
    }
}
