package tessmidi;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tessmidi.support.PortIndices;

/** The natives of MidiExtension beside the fifteen: virtual endpoints and setup changes. */
class ExtensionTest {
    private static final MidiExtension EXTENSION = new MidiExtension();
    private static final int INDEX = PortIndices.EXTENSION;

    private static long named(String name, boolean source) {
        int count = source ? Bus.SETUP.nGetNumberOfSources() : Bus.SETUP.nGetNumberOfDestinations();
        for (int i = 0; i < count; i++) {
            long ref = source ? Bus.SETUP.nGetSource(i) : Bus.SETUP.nGetDestination(i);
            if (name.equals(Bus.ENDPOINT.nGetStringProperty(ref, "name", null))) return ref;
        }
        return 0;
    }

    @Test
    void aVirtualSourcePushesIntoTheInputPortsConnectedToIt() {
        long client = Bus.CLIENT.nMIDIClientCreate("extension source");
        try {
            long source = EXTENSION.nSourceCreate(client, "extension source");
            assertTrue(source < 0, "an endpoint reference has bit 31 set, and arrives negative");
            assertEquals(source, named("extension source", true));
            long in = Bus.CLIENT.nInputPortCreate(client, "in", INDEX);
            Bus.drain(INDEX);
            Bus.INPUT.nPortConnectSource(in, source);
            byte[] sysex = new byte[33_000];
            sysex[0] = (byte) 0xF0;
            sysex[sysex.length - 1] = (byte) 0xF7;
            assertEquals(0, EXTENSION.nReceived(source, sysex, sysex.length));
            assertArrayEquals(sysex, Bus.receive(INDEX, sysex.length));
            // Lengths the array or the native's buffer cannot hold push nothing.
            for (int length : new int[] {-1, 33_001, Integer.MAX_VALUE}) {
                assertNotEquals(0, EXTENSION.nReceived(source, new byte[40_000], length), "length " + length);
            }
            assertNotEquals(0, EXTENSION.nReceived(source, new byte[2], 3));
            assertNotEquals(0, EXTENSION.nReceived(source, null, 0));
            assertNotEquals(0, EXTENSION.nReceivedAt(source, new byte[2], 3, EXTENSION.nHostNanos()));
            assertNotEquals(0, EXTENSION.nReceivedAt(source, null, 0, EXTENSION.nHostNanos()));
            // A packet for later waits for its time; one for now, pushed after it, goes first.
            long due = EXTENSION.nHostNanos() + 100_000_000;
            assertEquals(0, EXTENSION.nReceivedAt(source, new byte[] {(byte) 0x90, 60, 1}, 3, due));
            assertEquals(0, EXTENSION.nReceivedAt(source, new byte[] {(byte) 0x90, 61, 1}, 3, 0));
            assertArrayEquals(new byte[] {(byte) 0x90, 61, 1}, Bus.receive(INDEX, 3));
            assertArrayEquals(new byte[] {(byte) 0x90, 60, 1}, Bus.receive(INDEX, 3));
            long came = EXTENSION.nHostNanos();
            assertTrue(came >= due, "came " + (due - came) / 1000 + " µs before its time");
            assertEquals(0, EXTENSION.nEndpointDispose(source));
            assertEquals(0, named("extension source", true));
            assertNotEquals(0, EXTENSION.nEndpointDispose(source), "disposed of already");
            assertNull(Bus.TRANSMITTER.nGetMidiData(INDEX));
        } finally {
            Bus.CLIENT.nMIDIClientDispose(client);
        }
    }

    @Test
    void aVirtualDestinationFillsTheQueueOfItsPortIndex() {
        long client = Bus.CLIENT.nMIDIClientCreate("extension destination");
        try {
            Bus.drain(PortIndices.EXTENSION_DESTINATION);
            long destination =
                    EXTENSION.nDestinationCreate(client, "extension destination", PortIndices.EXTENSION_DESTINATION);
            assertEquals(destination, named("extension destination", false));
            long out = Bus.CLIENT.nOutputPortCreate(client, "out", 0);
            byte[] note = {(byte) 0x91, 62, 90};
            Bus.OUTPUT.nSendShortMessage(note, note.length, out, destination);
            assertArrayEquals(note, Bus.receive(PortIndices.EXTENSION_DESTINATION, note.length));
            assertEquals(0, EXTENSION.nEndpointDispose(destination));
        } finally {
            Bus.CLIENT.nMIDIClientDispose(client);
        }
    }

    @ParameterizedTest
    @ValueSource(ints = {64, -1, Integer.MIN_VALUE})
    void aPortIndexOutsideTheTableMakesNoDestination(int index) {
        long client = Bus.CLIENT.nMIDIClientCreate("bad index");
        try {
            assertEquals(0, EXTENSION.nDestinationCreate(client, "bad", index));
            assertEquals(0, named("bad", false));
        } finally {
            Bus.CLIENT.nMIDIClientDispose(client);
        }
        assertEquals(0, EXTENSION.nSourceCreate(0, "no client"));
        assertEquals(0, EXTENSION.nSourceCreate(client, null));
    }

    @Test
    void aWatchingClientsCountGrowsWithEachChangeAndWakesTheWaiter() throws Exception {
        long watcher = EXTENSION.nWatchingClientCreate("watcher");
        assertNotEquals(0, watcher);
        long client = Bus.CLIENT.nMIDIClientCreate("changer");
        try {
            long seen = EXTENSION.nAwaitSetupChange(Long.MIN_VALUE, 0);
            assertEquals(seen, EXTENSION.nAwaitSetupChange(seen, 0), "nothing changed: at once, the same count");
            long started = System.nanoTime();
            assertEquals(seen, EXTENSION.nAwaitSetupChange(seen, 50), "nothing changed: the same count after the wait");
            assertTrue(System.nanoTime() - started >= 40_000_000L, "it waited");

            Thread maker = new Thread(() -> EXTENSION.nSourceCreate(client, "changed"));
            maker.start();
            long after = EXTENSION.nAwaitSetupChange(seen, 20_000);
            maker.join();
            assertNotEquals(seen, after, "woken by the change");
            assertNotEquals(0, named("changed", true));
        } finally {
            Bus.CLIENT.nMIDIClientDispose(client);
            Bus.CLIENT.nMIDIClientDispose(watcher);
        }
    }
}
