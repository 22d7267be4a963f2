package tessmidi;

import tessmidi.support.PortIndices;

/**
 * Prints lines of its own on standard output from one thread while the library writes overflow
 * warnings there from another: a queue that nobody polls fills, the bus makes its sender wait
 * until it deems the consumer stuck, and from then on every list is dropped with a warning.
 */
public final class InterleavedLinesChild {
    private static final int INDEX = PortIndices.INTERLEAVED_LINES;
    static final String LINE = "java line: "
            + "x".repeat(60);

    private InterleavedLinesChild() {}

    public static void main(String[] args) throws InterruptedException {
        Bus bus = new Bus("lines", INDEX);
        byte[] note = {(byte) 0x90, 60, 100};
        // More than the queue holds, even if a slow machine joins some of them into one entry.
        for (int i = 0; i < 150; i++) {
            bus.sendShort(note);
            Thread.sleep(1);
        }
        Thread.sleep(1500);
        Thread printer = new Thread(() -> {
            while (!Thread.currentThread().isInterrupted()) System.out.println(LINE);
        });
        printer.start();
        for (int i = 0; i < 300; i++) {
            bus.sendShort(note);
            Thread.sleep(1);
        }
        Thread.sleep(100);
        printer.interrupt();
        printer.join();
        bus.close();
    }
}
