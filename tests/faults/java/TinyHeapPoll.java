package tessmidi;

import java.util.ArrayList;
import java.util.List;

/**
 * Run in a JVM with a small heap: queues long entries, fills the heap until
 * no array of an entry's size can be made, polls (which must fail with
 * OutOfMemoryError and keep the entry), frees the heap and polls again
 * (which must return the entry whole). Prints "TinyHeapPoll: kept" and
 * exits with 0 when all of that holds.
 */
public final class TinyHeapPoll {
    private TinyHeapPoll() {}

    public static void main(String[] args) throws InterruptedException {
        int index = 21;
        MidiSetup setup = new MidiSetup();
        MidiEndpoint endpoint = new MidiEndpoint();
        MidiClient client = new MidiClient();
        long clientRef = client.nMIDIClientCreate("tiny heap");
        long in = client.nInputPortCreate(clientRef, "in", index);
        long out = client.nOutputPortCreate(clientRef, "out", 0);
        long source = 0;
        long destination = 0;
        for (int i = 0; i < setup.nGetNumberOfSources(); i++) {
            if ("Bus 1".equals(endpoint.nGetStringProperty(setup.nGetSource(i), "name", null))) source = setup.nGetSource(i);
        }
        for (int i = 0; i < setup.nGetNumberOfDestinations(); i++) {
            long d = setup.nGetDestination(i);
            if ("Bus 1".equals(endpoint.nGetStringProperty(d, "name", null))) destination = d;
        }
        new MidiInputPort().nPortConnectSource(in, source);

        byte[] message = new byte[32986];
        message[0] = (byte) 0xF0;
        for (int i = 1; i < message.length - 1; i++) message[i] = (byte) (i % 127);
        message[message.length - 1] = (byte) 0xF7;
        new MidiOutputPort().nSendLongMessage(message, message.length, out, destination);
        MMidiTransmitter transmitter = new MMidiTransmitter();
        long deadline = System.nanoTime() + 30_000_000_000L;
        while (transmitter.nGetMidiCount(index) != message.length) {
            if (System.nanoTime() > deadline) exit(1, "entry never arrived");
            Thread.sleep(1);
        }

        List<byte[]> hog = new ArrayList<>();
        boolean failed = false;
        try {
            for (int size = 1 << 20; size >= 16; size /= 2) {
                try {
                    while (true) hog.add(new byte[size]);
                } catch (OutOfMemoryError full) {
                    // then smaller pieces, until not even a small array fits
                }
            }
            transmitter.nGetMidiData(index);
        } catch (OutOfMemoryError expected) {
            failed = true;
        }
        int countAfterFailure = transmitter.nGetMidiCount(index);
        hog = null;
        System.gc();
        if (!failed) exit(1, "an array was made in a full heap");
        if (countAfterFailure != message.length) exit(1, "the entry left the queue: count " + countAfterFailure);
        byte[] taken = transmitter.nGetMidiData(index);
        if (taken == null || !java.util.Arrays.equals(taken, message)) exit(1, "entry not returned whole");
        client.nMIDIClientDispose(clientRef);
        exit(0, "kept");
    }

    private static void exit(int status, String what) {
        System.out.println("TinyHeapPoll: " + what);
        System.exit(status);
    }
}
