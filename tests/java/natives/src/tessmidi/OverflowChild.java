package tessmidi;

/**
 * Sends more separate messages than a queue holds while nobody polls, then
 * drains the queue and prints how many entries it held. The bus makes its
 * sender wait for room at first; a consumer that makes none for a second is
 * deemed stuck, and the queue drops what comes with its overflow warning.
 */
public final class OverflowChild {
    private static final int INDEX = 9;

    private OverflowChild() {}

    public static void main(String[] args) throws InterruptedException {
        MidiClient clients = new MidiClient();
        long client = clients.nMIDIClientCreate("overflow");
        long in = clients.nInputPortCreate(client, "in", INDEX);
        long out = clients.nOutputPortCreate(client, "out", INDEX);
        new MidiInputPort().nPortConnectSource(in, Bus.source());
        MMidiTransmitter transmitter = new MMidiTransmitter();
        byte[] note = {(byte) 0x90, 60, 100};
        for (int i = 0; i < 100; i++) {
            new MidiOutputPort().nSendShortMessage(note, 3, out, Bus.destination());
            // Longer than the layer's pacing interval: one entry per message.
            Thread.sleep(1);
        }
        Thread.sleep(1500);
        int entries = 0;
        while (transmitter.nGetMidiData(INDEX) != null) entries++;
        clients.nMIDIClientDispose(client);
        System.out.println("entries: " + entries);
    }
}
