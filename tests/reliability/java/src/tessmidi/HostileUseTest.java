package tessmidi;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import tessmidi.support.PortIndices;

/**
 * Every native with arguments outside its contract: references that name
 * nothing or the wrong kind of object, null and huge strings, lengths and
 * port indices out of range. Each row says what must come back; the rows
 * run alone, then all at once from many threads beside legitimate traffic,
 * after which the bus must still carry messages.
 */
class HostileUseTest {
    private static final MidiSetup setup = new MidiSetup();
    private static final MidiEndpoint endpoint = new MidiEndpoint();
    private static final MidiClient client = new MidiClient();
    private static final MidiInputPort input = new MidiInputPort();
    private static final MidiOutputPort output = new MidiOutputPort();
    private static final MMidiTransmitter transmitter = new MMidiTransmitter();
    private static final MMidiDeviceProvider provider = new MMidiDeviceProvider();
    private static final NativeDiagnostics diagnostics = new NativeDiagnostics();

    private static long busSource;
    private static long busDestination;
    private static long clientRef;
    private static long inPort;
    private static long outPort;
    private static long disposedClient;
    private static long disposedPort;
    private static final int QUIET_INDEX = PortIndices.HOSTILE_QUIET;

    /** References that name nothing, or nothing of the kind wanted. */
    private static long[] badRefs() {
        return new long[] {0, -1, 1, Long.MIN_VALUE, Long.MAX_VALUE, 0x7FFFFFFFL, 0xFFFFFFFFL, 0x100000000L,
                disposedClient, disposedPort};
    }

    private static final int[] BAD_INDICES = {-1, 64, 65, 1000, Integer.MIN_VALUE, Integer.MAX_VALUE};

    private static final String HUGE = repeat('x', 1 << 20);
    private static final String[] ODD_STRINGS = {null, "", "\u0000", "\ud800", "\udc00x\ud800", HUGE};

    interface Row {
        void run();
    }

    private static final List<String> names = new ArrayList<>();
    private static final List<Row> rows = new ArrayList<>();

    private static void row(String name, Row row) {
        names.add(name);
        rows.add(row);
    }

    @BeforeAll
    static void makeTable() {
        busSource = Bus.source();
        busDestination = Bus.destination();
        clientRef = client.nMIDIClientCreate("hostile");
        inPort = client.nInputPortCreate(clientRef, "in", PortIndices.HOSTILE_IN);
        outPort = client.nOutputPortCreate(clientRef, "out", 0);
        input.nPortConnectSource(inPort, busSource);
        disposedClient = client.nMIDIClientCreate("gone");
        disposedPort = client.nOutputPortCreate(disposedClient, "gone", 0);
        client.nMIDIClientDispose(disposedClient);

        row("version", () -> assertEquals(20204, provider.nGetNativeCodeVersion()));
        for (int index : new int[] {-1, Integer.MIN_VALUE, Integer.MAX_VALUE, 1 << 20}) {
            row("source " + index, () -> assertEquals(0, setup.nGetSource(index)));
            row("destination " + index, () -> assertEquals(0, setup.nGetDestination(index)));
        }
        row("source past the end", () -> assertEquals(0, setup.nGetSource(setup.nGetNumberOfSources() + 100)));
        for (long ref : badRefs()) {
            row("property of " + ref, () -> assertEquals("d", endpoint.nGetStringProperty(ref, "name", "d")));
            row("dispose " + ref, () -> client.nMIDIClientDispose(ref));
            row("input port on " + ref, () -> assertEquals(0, client.nInputPortCreate(ref, "p", 1)));
            row("output port on " + ref, () -> assertEquals(0, client.nOutputPortCreate(ref, "p", 1)));
            row("connect " + ref, () -> input.nPortConnectSource(ref, busSource));
            row("connect to " + ref, () -> input.nPortConnectSource(inPort, ref));
            row("send through " + ref,
                    () -> output.nSendShortMessage(new byte[] {(byte) 0x90, 1, 1}, 3, ref, busDestination));
            row("send to " + ref,
                    () -> output.nSendLongMessage(new byte[] {(byte) 0xF0, (byte) 0xF7}, 2, outPort, ref));
        }
        row("dispose a port as a client", () -> client.nMIDIClientDispose(outPort));
        row("dispose an endpoint as a client", () -> client.nMIDIClientDispose(busSource));
        row("connect an output port", () -> input.nPortConnectSource(outPort, busSource));
        row("connect a destination", () -> input.nPortConnectSource(inPort, busDestination));
        row("send through an input port",
                () -> output.nSendShortMessage(new byte[] {(byte) 0xFE}, 1, inPort, busDestination));
        row("send to a source", () -> output.nSendShortMessage(new byte[] {(byte) 0xFE}, 1, outPort, busSource));
        row("property of a client as an endpoint",
                () -> assertEquals("d", endpoint.nGetStringProperty(clientRef, "model", "d")));
        for (String odd : ODD_STRINGS) {
            String label = odd == null ? "null" : "length " + odd.length();
            row("property key " + label, () -> {
                String answer = endpoint.nGetStringProperty(busSource, odd, "d");
                assertEquals("d", answer);
            });
            row("property default " + label,
                    () -> assertEquals(odd, endpoint.nGetStringProperty(busSource, "nope", odd)));
            row("client named " + label, () -> {
                long made = client.nMIDIClientCreate(odd);
                if (odd == null) assertEquals(0, made);
                else assertEquals(odd, endpoint.nGetStringProperty(made, "name", null));
                client.nMIDIClientDispose(made);
            });
            row("input port named " + label, () -> {
                long made = client.nInputPortCreate(clientRef, odd, QUIET_INDEX);
                assertEquals(odd == null, made == 0);
            });
            row("output port named " + label, () -> {
                long made = client.nOutputPortCreate(clientRef, odd, -5);
                assertEquals(odd == null, made == 0);
            });
        }
        for (int index : BAD_INDICES) {
            row("input port index " + index, () -> assertEquals(0, client.nInputPortCreate(clientRef, "p", index)));
            row("count of index " + index, () -> assertEquals(0, transmitter.nGetMidiCount(index)));
            row("data of index " + index, () -> assertNull(transmitter.nGetMidiData(index)));
        }
        row("data of a quiet index", () -> assertNull(transmitter.nGetMidiData(QUIET_INDEX)));
        int[] lengths = {-1, Integer.MIN_VALUE, Integer.MAX_VALUE, 4, 33, 19, 0, 33001, 1 << 20};
        byte[] three = {(byte) 0xC0, 5, 7};
        for (int length : lengths) {
            row("short length " + length, () -> output.nSendShortMessage(three, length, outPort, busDestination));
            row("long length " + length, () -> output.nSendLongMessage(three, length, outPort, busDestination));
            row("short null " + length, () -> output.nSendShortMessage(null, length, outPort, busDestination));
            row("long null " + length, () -> output.nSendLongMessage(null, length, outPort, busDestination));
        }
        // The diagnostics natives beside the thread that drains them: waits with timeouts out of
        // range return at once, takes from an empty queue give null, and connecting or
        // disconnecting again and again (any detail level) leaves the queue working.
        for (int timeout : new int[] {-1, Integer.MIN_VALUE, 0}) {
            row("diagnostics wait of " + timeout + " ms", () -> diagnostics.nAwaitLine(timeout));
        }
        row("diagnostics take", () -> {
            byte[] line = diagnostics.nTakeLine();
            assertTrue(line == null || (line.length > 1 && line[0] >= 0 && line[0] <= 2));
        });
        for (int detail : new int[] {-1, Integer.MIN_VALUE, Integer.MAX_VALUE}) {
            row("diagnostics disconnected at " + detail + " and connected again", () -> {
                diagnostics.nDisconnect(detail);
                assertTrue(diagnostics.nConnect());
            });
        }
        byte[] big = new byte[40000];
        row("long message of 33001 bytes", () -> output.nSendLongMessage(big, 33001, outPort, busDestination));
        row("short message of 33 bytes", () -> output.nSendShortMessage(big, 33, outPort, busDestination));
    }

    @AfterAll
    static void disposeClient() {
        client.nMIDIClientDispose(clientRef);
    }

    @Test
    void eachRowAlone() {
        for (int i = 0; i < rows.size(); i++) {
            try {
                rows.get(i).run();
            } catch (AssertionError e) {
                throw new AssertionError(names.get(i) + ": " + e.getMessage(), e);
            }
        }
        drain(30);
        System.out.println("HostileUseTest: " + rows.size() + " rows survived alone");
    }

    @Test
    void allRowsFromManyThreadsBesideTraffic() throws InterruptedException {
        ConcurrentLinkedQueue<String> failures = new ConcurrentLinkedQueue<>();
        AtomicBoolean stop = new AtomicBoolean();
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 8; t++) {
            long seed = t;
            threads.add(new Thread(() -> {
                Random random = new Random(seed);
                for (int n = 0; n < 4 * rows.size(); n++) {
                    int i = random.nextInt(rows.size());
                    try {
                        rows.get(i).run();
                    } catch (Throwable e) {
                        failures.add(names.get(i) + ": " + e);
                    }
                }
            }));
        }
        // Legitimate use meanwhile: clients come and go, messages go round.
        for (int t = 0; t < 2; t++) {
            int index = PortIndices.HOSTILE_TRAFFIC + t;
            threads.add(new Thread(() -> {
                byte[] note = {(byte) 0x90, 0x3C, 0x40};
                while (!stop.get()) {
                    long c = client.nMIDIClientCreate("traffic");
                    long in = client.nInputPortCreate(c, "in", index);
                    long out = client.nOutputPortCreate(c, "out", 0);
                    input.nPortConnectSource(in, busSource);
                    for (int k = 0; k < 20; k++) output.nSendShortMessage(note, 3, out, busDestination);
                    while (transmitter.nGetMidiData(index) != null) {
                    }
                    client.nMIDIClientDispose(c);
                }
            }));
        }
        for (Thread thread : threads) thread.start();
        for (int t = 0; t < 8; t++) threads.get(t).join(TimeUnit.MINUTES.toMillis(5));
        stop.set(true);
        for (Thread thread : threads) thread.join(TimeUnit.MINUTES.toMillis(1));
        for (Thread thread : threads) assertTrue(!thread.isAlive(), "a thread hangs");
        assertEquals("[]", failures.toString());
        drain(30);
        drain(50);
        drain(51);

        // The bus still works.
        byte[] note = {(byte) 0x90, 0x3C, 0x41};
        output.nSendShortMessage(note, 3, outPort, busDestination);
        // Earlier hostile sends that were valid (lengths in range), and traffic that
        // the full queue held back, may still arrive before it, a few at a time: an
        // empty queue does not mean they are all in, so read until the note comes.
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        byte[] got = null;
        while (!endsWith(got, note) && System.nanoTime() < deadline) {
            byte[] next = transmitter.nGetMidiData(30);
            if (next == null) Thread.sleep(1);
            else got = next;
        }
        assertNotEquals(null, got);
        assertArrayEquals(note, Arrays.copyOfRange(got, Math.max(0, got.length - 3), got.length));
        System.out.println("HostileUseTest: " + (8 * 4 * rows.size()) + " hostile calls from 8 threads survived");
    }

    private static boolean endsWith(byte[] entry, byte[] tail) {
        return entry != null && entry.length >= tail.length
                && Arrays.equals(Arrays.copyOfRange(entry, entry.length - tail.length, entry.length), tail);
    }

    private static void drain(int index) {
        while (transmitter.nGetMidiData(index) != null) {
        }
    }

    private static String repeat(char c, int n) {
        char[] chars = new char[n];
        Arrays.fill(chars, c);
        return new String(chars);
    }
}
