package tessmidi;

import java.util.Arrays;

/** Command line entry point: {@code java -jar tessmidi.jar demo}. */
public final class Main {
    private Main() {}

    public static void main(String[] args) throws InterruptedException {
        if (args.length != 1 || !args[0].equals("demo")) {
            System.err.println("usage: java -jar tessmidi.jar demo");
            System.exit(2);
        }
        MidiSetup setup = new MidiSetup();
        MidiEndpoint endpoint = new MidiEndpoint();
        long source = 0;
        long destination = 0;
        for (int i = 0; i < setup.nGetNumberOfSources(); i++) {
            if ("Bus 1".equals(endpoint.nGetStringProperty(setup.nGetSource(i), "name", null))) source = setup.nGetSource(i);
        }
        for (int i = 0; i < setup.nGetNumberOfDestinations(); i++) {
            if ("Bus 1".equals(endpoint.nGetStringProperty(setup.nGetDestination(i), "name", null))) {
                destination = setup.nGetDestination(i);
            }
        }
        MidiClient client = new MidiClient();
        long clientRef = client.nMIDIClientCreate("tessmidi demo");
        long in = client.nInputPortCreate(clientRef, "demo in", 0);
        long out = client.nOutputPortCreate(clientRef, "demo out", 0);
        new MidiInputPort().nPortConnectSource(in, source);
        byte[] noteOn = {(byte) 0x90, 60, 100};
        new MidiOutputPort().nSendShortMessage(noteOn, noteOn.length, out, destination);
        MMidiTransmitter transmitter = new MMidiTransmitter();
        byte[] received = null;
        long deadline = System.nanoTime() + 1_000_000_000L;
        while (received == null && System.nanoTime() < deadline) {
            received = transmitter.nGetMidiData(0);
            if (received == null) Thread.sleep(0, 100_000);
        }
        client.nMIDIClientDispose(clientRef);
        System.out.println("sent " + Arrays.toString(noteOn) + " to Bus 1, received " + Arrays.toString(received));
        System.exit(Arrays.equals(noteOn, received) ? 0 : 1);
    }
}
