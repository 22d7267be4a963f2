package tessmidi;

import tessmidi.support.PortIndices;

/**
 * Works every native over the built-in bus for a given number of seconds,
 * so that a leak checker watching the JVM sees each allocation path of the
 * library many times: strings both ways, clients and ports made and
 * disposed, short and long messages, entries taken, and entries dropped by
 * a full queue. Exits with 1 if what came back differs from what was sent.
 */
public final class BusWorkout {
    private BusWorkout() {}

    public static void main(String[] args) throws InterruptedException {
        long seconds = args.length > 0 ? Long.parseLong(args[0]) : 10;
        long end = System.nanoTime() + seconds * 1_000_000_000L;
        MidiEndpoint endpoint = new MidiEndpoint();
        MidiClient client = new MidiClient();
        MidiInputPort input = new MidiInputPort();
        MidiOutputPort output = new MidiOutputPort();
        MMidiTransmitter transmitter = new MMidiTransmitter();

        long busSource = Bus.source();
        long busDestination = Bus.destination();

        byte[] shortMessage = {(byte) 0x90, 60, 100};
        byte[] longMessage = new byte[32986];
        longMessage[0] = (byte) 0xF0;
        for (int i = 1; i < longMessage.length - 1; i++) longMessage[i] = (byte) (i & 0x7F);
        longMessage[longMessage.length - 1] = (byte) 0xF7;

        int rounds = 0;
        while (System.nanoTime() < end || rounds < 3) {
            int index = rounds % PortIndices.COUNT;
            long clientRef = client.nMIDIClientCreate("workout \u00e9\ud83c\udfb9 " + rounds);
            long in = client.nInputPortCreate(clientRef, "in " + rounds, index);
            long out = client.nOutputPortCreate(clientRef, "out " + rounds, 0);
            if (clientRef == 0 || in == 0 || out == 0) fail("create failed");
            String name = endpoint.nGetStringProperty(clientRef, "name", "?");
            if (!name.startsWith("workout")) fail("client name " + name);
            if (!"dflt".equals(endpoint.nGetStringProperty(busSource, "no such property", "dflt"))) fail("default");
            input.nPortConnectSource(in, busSource);

            output.nSendShortMessage(shortMessage, shortMessage.length, out, busDestination);
            expect(transmitter, index, shortMessage.length);
            output.nSendLongMessage(longMessage, longMessage.length, out, busDestination);
            expect(transmitter, index, longMessage.length);

            // Overfill the queue so that the dropping path releases buffers,
            // then drain what was kept.
            if (rounds % 8 == 0) {
                for (int i = 0; i < 100; i++) {
                    output.nSendShortMessage(shortMessage, shortMessage.length, out, busDestination);
                    Thread.sleep(0, 200_000);
                }
                Thread.sleep(50);
                while (transmitter.nGetMidiData(index) != null) {
                }
            }
            client.nMIDIClientDispose(clientRef);
            rounds++;
        }
        System.out.println("BusWorkout: " + rounds + " rounds");
    }

    // Waits (generously) for the next entry of the port index: it must be
    // one message of the given length, joined lists aside.
    private static void expect(MMidiTransmitter transmitter, int index, int length) throws InterruptedException {
        long deadline = System.nanoTime() + 60_000_000_000L;
        int got = 0;
        while (got < length) {
            byte[] bytes = transmitter.nGetMidiData(index);
            if (bytes != null) {
                got += bytes.length;
            } else {
                if (System.nanoTime() > deadline) fail("nothing arrived on port index " + index);
                Thread.sleep(1);
            }
        }
        if (got != length) fail("received " + got + " bytes, sent " + length);
    }

    private static void fail(String why) {
        System.out.println("BusWorkout: " + why);
        System.exit(1);
    }
}
