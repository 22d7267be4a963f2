package tessmidi;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tessmidi.support.PortIndices;

/** The natives on the built-in bus: lookups, references, properties and a round trip. */
class BusTest {
    private static final MidiEndpoint ENDPOINT = Bus.ENDPOINT;

    /** Values for the upper 32 bits of a reference, which the natives must ignore. */
    private static final long[] HIGH_BITS = {0L, 0xFFFFFFFF00000000L, 0x1234567800000000L, 0x8000000000000000L};

    private static long withHighBits(long ref, long high) {
        return (ref & 0xFFFFFFFFL) | high;
    }

    @Test
    void busIsAmongSourcesAndDestinations() {
        int sources = Bus.SETUP.nGetNumberOfSources();
        int destinations = Bus.SETUP.nGetNumberOfDestinations();
        assertTrue(sources >= 1);
        assertTrue(destinations >= 1);
        assertNotEquals(Bus.source(), Bus.destination());
        assertEquals(0, Bus.SETUP.nGetSource(sources), "an index equal to the count");
        assertEquals(0, Bus.SETUP.nGetDestination(-1), "a negative index");
    }

    @Test
    void busReferencesArriveNegativeWithUpperBitsAllOnes() {
        for (long ref : new long[] {Bus.source(), Bus.destination()}) {
            assertTrue(ref < 0, Long.toHexString(ref));
            assertEquals(-1L, ref >> 32, Long.toHexString(ref));
        }
    }

    @Test
    void busEndpointsAreNamedAndDescribed() {
        for (long ref : new long[] {Bus.source(), Bus.destination()}) {
            assertEquals("Bus 1", ENDPOINT.nGetStringProperty(ref, "name", null));
            assertEquals("Bus 1", ENDPOINT.nGetStringProperty(ref, "displayName", null));
            for (String key : new String[] {"manufacturer", "model"}) {
                String value = ENDPOINT.nGetStringProperty(ref, key, null);
                assertTrue(value != null && !value.isEmpty(), key);
            }
        }
    }

    @Test
    void noteOnComesBackThroughTheBus() {
        try (Bus bus = new Bus("round trip", PortIndices.ROUND_TRIP)) {
            byte[] noteOn = {(byte) 0x90, 60, 100};
            bus.sendShort(noteOn);
            long deadline = System.nanoTime() + Bus.PATIENCE_NANOS;
            while (Bus.TRANSMITTER.nGetMidiCount(1) == 0 && System.nanoTime() < deadline) Thread.yield();
            assertEquals(3, Bus.TRANSMITTER.nGetMidiCount(1));
            assertArrayEquals(noteOn, Bus.TRANSMITTER.nGetMidiData(1));
            assertEquals(0, Bus.TRANSMITTER.nGetMidiCount(1));
            assertNull(Bus.TRANSMITTER.nGetMidiData(1));
        }
    }

    @Test
    void twoPortsOfOneIndexFeedOneQueueAndEntriesOutliveTheirClient() {
        final int index = PortIndices.SHARED;
        Bus.drain(index);
        long first = Bus.CLIENT.nMIDIClientCreate("first");
        long second = Bus.CLIENT.nMIDIClientCreate("second");
        Bus.INPUT.nPortConnectSource(Bus.CLIENT.nInputPortCreate(first, "in", index), Bus.source());
        Bus.INPUT.nPortConnectSource(Bus.CLIENT.nInputPortCreate(second, "in", index), Bus.source());
        long out = Bus.CLIENT.nOutputPortCreate(first, "out", index);
        byte[] note = {(byte) 0x90, 10, 20};
        Bus.OUTPUT.nSendShortMessage(note, 3, out, Bus.destination());
        assertArrayEquals(new byte[] {(byte) 0x90, 10, 20, (byte) 0x90, 10, 20}, Bus.receive(index, 6),
                "one copy through each port");

        Bus.CLIENT.nMIDIClientDispose(second);
        Bus.OUTPUT.nSendShortMessage(note, 3, out, Bus.destination());
        long deadline = System.nanoTime() + Bus.PATIENCE_NANOS;
        while (Bus.TRANSMITTER.nGetMidiCount(index) == 0 && System.nanoTime() < deadline) Thread.yield();
        Bus.CLIENT.nMIDIClientDispose(first);
        long third = Bus.CLIENT.nMIDIClientCreate("third");
        try {
            Bus.INPUT.nPortConnectSource(Bus.CLIENT.nInputPortCreate(third, "in", index), Bus.source());
            long thirdOut = Bus.CLIENT.nOutputPortCreate(third, "out", index);
            byte[] later = {(byte) 0x80, 10, 0};
            Bus.OUTPUT.nSendShortMessage(later, 3, thirdOut, Bus.destination());
            // What the disposed port left comes first, then the new port's input.
            assertArrayEquals(new byte[] {(byte) 0x90, 10, 20, (byte) 0x80, 10, 0}, Bus.receive(index, 6));
        } finally {
            Bus.CLIENT.nMIDIClientDispose(third);
            Bus.drain(index);
        }
    }

    @Test
    void upperBitsOfReferenceArgumentsAreIgnored() {
        for (long high : HIGH_BITS) {
            Bus.drain(PortIndices.HIGH_BITS);
            assertEquals("Bus 1", ENDPOINT.nGetStringProperty(withHighBits(Bus.source(), high), "name", null));

            long client = Bus.CLIENT.nMIDIClientCreate("high bits");
            long in = Bus.CLIENT.nInputPortCreate(withHighBits(client, high), "in", PortIndices.HIGH_BITS);
            long out = Bus.CLIENT.nOutputPortCreate(withHighBits(client, high), "out", PortIndices.HIGH_BITS);
            assertNotEquals(0, in);
            assertNotEquals(0, out);
            Bus.INPUT.nPortConnectSource(withHighBits(in, high), withHighBits(Bus.source(), high));
            byte[] message = {(byte) 0xB0, 7, (byte) (high >>> 56 & 0x7F)};
            Bus.OUTPUT.nSendShortMessage(message, 3, withHighBits(out, high), withHighBits(Bus.destination(), high));
            byte[] sysex = {(byte) 0xF0, 1, 2, (byte) 0xF7};
            Bus.OUTPUT.nSendLongMessage(sysex, 4, withHighBits(out, high), withHighBits(Bus.destination(), high));

            assertArrayEquals(new byte[] {(byte) 0xB0, 7, message[2], (byte) 0xF0, 1, 2, (byte) 0xF7},
                    Bus.receive(PortIndices.HIGH_BITS, 7));

            assertEquals("high bits", ENDPOINT.nGetStringProperty(withHighBits(client, high), "name", null));
            Bus.CLIENT.nMIDIClientDispose(withHighBits(client, high));
            String gone = new String("gone");
            assertSame(gone, ENDPOINT.nGetStringProperty(client, "name", gone), "the client was disposed");
        }
    }

    @Test
    void missingPropertyReturnsTheDefaultItself() {
        String fallback = new String("fallback");
        assertSame(fallback, ENDPOINT.nGetStringProperty(Bus.source(), "colour", fallback));
        assertSame(fallback, ENDPOINT.nGetStringProperty(0, "name", fallback), "no object");
        assertSame(fallback, ENDPOINT.nGetStringProperty(Bus.source(), "", fallback), "empty key");
        assertNull(ENDPOINT.nGetStringProperty(Bus.source(), "colour", null));
    }

    @Test
    void emptyPropertyIsAnEmptyStringNotTheDefault() {
        long client = Bus.CLIENT.nMIDIClientCreate("");
        assertNotEquals(0, client, "an empty name is a valid name");
        try {
            assertEquals("", ENDPOINT.nGetStringProperty(client, "name", "fallback"));
        } finally {
            Bus.CLIENT.nMIDIClientDispose(client);
        }
    }

    /** Names go into the layer and come back out unchanged, unit for unit. */
    @ParameterizedTest
    @ValueSource(strings = {"", "Bus 2", "\u0000", "a\u0000b\u0000", "\uD800", "x\uDFFF", "\uDC00\uD800",
                         "\uD83C\uDFB9 piano", "\uFFFF\uFFFE", "Grüße – ドラム"})
    void
    namesCrossTheBridgeUnitForUnit(String name) {
        long client = Bus.CLIENT.nMIDIClientCreate(name);
        assertNotEquals(0, client);
        try {
            String back = ENDPOINT.nGetStringProperty(client, "name", null);
            assertEquals(name.length(), back.length());
            assertEquals(name, back);
        } finally {
            Bus.CLIENT.nMIDIClientDispose(client);
        }
    }

    @Test
    void keysAreComparedByContent() {
        String key = new StringBuilder("eman").reverse().toString();
        assertEquals("Bus 1", ENDPOINT.nGetStringProperty(Bus.source(), key, null));
        assertNull(ENDPOINT.nGetStringProperty(Bus.source(), "name\u0000", null));
        assertNull(ENDPOINT.nGetStringProperty(Bus.source(), "Name", null));
    }

    @Test
    void outputPortIgnoresItsIndex() {
        long client = Bus.CLIENT.nMIDIClientCreate("outputs");
        try {
            for (int index : new int[] {0, 63, 64, -1, Integer.MIN_VALUE, Integer.MAX_VALUE}) {
                assertNotEquals(0, Bus.CLIENT.nOutputPortCreate(client, "out", index), "index " + index);
            }
        } finally {
            Bus.CLIENT.nMIDIClientDispose(client);
        }
    }

    @Test
    void zeroReferencesReturnNormally() {
        Bus.INPUT.nPortConnectSource(0, 0);
        Bus.CLIENT.nMIDIClientDispose(0);
        Bus.OUTPUT.nSendShortMessage(new byte[] {(byte) 0x90, 1, 1}, 3, 0, 0);
        Bus.OUTPUT.nSendLongMessage(new byte[] {(byte) 0x90, 1, 1}, 3, 0, Bus.destination());
        assertEquals(0, Bus.CLIENT.nInputPortCreate(0, "no client", 3));
        assertEquals(0, Bus.CLIENT.nOutputPortCreate(0, "no client", 3));
    }
}
