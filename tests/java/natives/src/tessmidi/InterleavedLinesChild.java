package tessmidi;

/**
 * Prints lines of its own on standard output from one thread while the library writes overflow
 * warnings there from another: a queue that nobody polls fills, the bus makes its sender wait
 * until it deems the consumer stuck, and from then on every list is dropped with a warning.
 */
public final class InterleavedLinesChild {
    private static final int INDEX = 11;
    static final String LINE = "java line: "
            + "x".repeat(60);

    private InterleavedLinesChild() {}

    public static void main(String[] args) throws InterruptedException {
        MidiClient clients = new MidiClient();
        long client = clients.nMIDIClientCreate("lines");
        long in = clients.nInputPortCreate(client, "in", INDEX);
        long out = clients.nOutputPortCreate(client, "out", INDEX);
        new MidiInputPort().nPortConnectSource(in, Bus.source());
        MidiOutputPort output = new MidiOutputPort();
        byte[] note = {(byte) 0x90, 60, 100};
        // More than the queue holds, even if a slow machine joins some of them into one entry.
        for (int i = 0; i < 150; i++) {
            output.nSendShortMessage(note, 3, out, Bus.destination());
            Thread.sleep(1);
        }
        Thread.sleep(1500);
        Thread printer = new Thread(() -> {
            while (!Thread.currentThread().isInterrupted()) System.out.println(LINE);
        });
        printer.start();
        for (int i = 0; i < 300; i++) {
            output.nSendShortMessage(note, 3, out, Bus.destination());
            Thread.sleep(1);
        }
        Thread.sleep(100);
        printer.interrupt();
        printer.join();
        clients.nMIDIClientDispose(client);
    }
}
