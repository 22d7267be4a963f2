package tessmidi;

import java.io.ByteArrayOutputStream;
import java.util.Arrays;

/**
 * The built-in bus through the natives alone: a client with an input port
 * on one port index, connected to the source "Bus 1", and an output port
 * that sends to the destination "Bus 1". Free of JUnit, so that the
 * programs of child JVMs and the reliability tools use it too: a failure is
 * an AssertionError, which JUnit counts as a failed test.
 */
final class Bus implements AutoCloseable {
    static final MidiSetup SETUP = new MidiSetup();
    static final MidiEndpoint ENDPOINT = new MidiEndpoint();
    static final MidiClient CLIENT = new MidiClient();
    static final MidiInputPort INPUT = new MidiInputPort();
    static final MidiOutputPort OUTPUT = new MidiOutputPort();
    static final MMidiTransmitter TRANSMITTER = new MMidiTransmitter();

    /** Generous: a wait ends early as soon as its condition holds. */
    static final long PATIENCE_NANOS = 20_000_000_000L;

    /** A message that no test sends otherwise; what comes before it is what the test sent. */
    static final byte[] MARKER = {(byte) 0x9F, 0x7F, 0x7E};

    final int index;
    final long client;
    final long in;
    final long out;

    Bus(String name, int index) {
        this.index = index;
        drain(index);
        client = made(CLIENT.nMIDIClientCreate(name), "client");
        in = made(CLIENT.nInputPortCreate(client, name + " in", index), "input port");
        out = made(CLIENT.nOutputPortCreate(client, name + " out", index), "output port");
        INPUT.nPortConnectSource(in, source());
    }

    static long source() {
        for (int i = 0; i < SETUP.nGetNumberOfSources(); i++) {
            long ref = SETUP.nGetSource(i);
            if ("Bus 1".equals(ENDPOINT.nGetStringProperty(ref, "name", null))) return ref;
        }
        throw new AssertionError("no source \"Bus 1\"");
    }

    static long destination() {
        for (int i = 0; i < SETUP.nGetNumberOfDestinations(); i++) {
            long ref = SETUP.nGetDestination(i);
            if ("Bus 1".equals(ENDPOINT.nGetStringProperty(ref, "name", null))) return ref;
        }
        throw new AssertionError("no destination \"Bus 1\"");
    }

    private static long made(long ref, String what) {
        if (ref == 0) throw new AssertionError(what + " not made");
        return ref;
    }

    static void drain(int index) {
        while (TRANSMITTER.nGetMidiData(index) != null) {
            // stale entries of an earlier test
        }
    }

    void sendShort(byte[] bytes) {
        OUTPUT.nSendShortMessage(bytes, bytes.length, out, destination());
    }

    void sendMarker() {
        sendShort(MARKER);
    }

    /** Polls until at least `count` bytes have come, joining the entries. */
    byte[] receive(int count) {
        return receive(index, count);
    }

    static byte[] receive(int index, int count) {
        ByteArrayOutputStream received = new ByteArrayOutputStream();
        long deadline = System.nanoTime() + PATIENCE_NANOS;
        while (received.size() < count) {
            byte[] entry = TRANSMITTER.nGetMidiData(index);
            if (entry != null) {
                received.write(entry, 0, entry.length);
            } else if (System.nanoTime() > deadline) {
                throw new AssertionError("only " + received.size() + " of " + count + " bytes arrived");
            } else {
                Thread.yield();
            }
        }
        return received.toByteArray();
    }

    /** Sends the marker and returns what arrived before it. */
    byte[] receiveUntilMarker() {
        sendMarker();
        ByteArrayOutputStream received = new ByteArrayOutputStream();
        long deadline = System.nanoTime() + PATIENCE_NANOS;
        for (;;) {
            byte[] all = received.toByteArray();
            if (endsWithMarker(all)) return Arrays.copyOf(all, all.length - MARKER.length);
            byte[] entry = TRANSMITTER.nGetMidiData(index);
            if (entry != null) {
                received.write(entry, 0, entry.length);
            } else if (System.nanoTime() > deadline) {
                throw new AssertionError("the marker never arrived; got " + all.length + " bytes");
            } else {
                Thread.yield();
            }
        }
    }

    private static boolean endsWithMarker(byte[] bytes) {
        if (bytes.length < MARKER.length) return false;
        return Arrays.equals(Arrays.copyOfRange(bytes, bytes.length - MARKER.length, bytes.length), MARKER);
    }

    static byte[] pattern(int length, int seed) {
        byte[] bytes = new byte[length];
        for (int i = 0; i < length; i++) bytes[i] = (byte) (i * 7 + seed);
        return bytes;
    }

    @Override
    public void close() {
        CLIENT.nMIDIClientDispose(client);
        drain(index);
    }
}
