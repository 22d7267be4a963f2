package tessmidi;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tessmidi.support.PortIndices;

/** Arguments outside what the natives were built for: each is handled soundly, never by a crash. */
class MendsTest {
    private static final int INDEX = PortIndices.MENDS;

    @Test
    void listsWithoutDataBytesNeverBlockTheQueue() {
        try (Bus bus = new Bus("empty lists", INDEX)) {
            byte[] any = {(byte) 0x90, 1, 2};
            // More than a queue holds: stored as entries, they would fill it.
            for (int i = 0; i < 100; i++) {
                Bus.OUTPUT.nSendShortMessage(any, 0, bus.out, Bus.destination());
                Bus.OUTPUT.nSendLongMessage(any, 0, bus.out, Bus.destination());
            }
            byte[] note = {(byte) 0x90, 60, 100};
            bus.sendShort(note);
            assertArrayEquals(note, bus.receive(3));
            assertEquals(0, Bus.TRANSMITTER.nGetMidiCount(INDEX));
            assertNull(Bus.TRANSMITTER.nGetMidiData(INDEX));
        }
    }

    @ParameterizedTest
    @ValueSource(ints = {64, 65, 1000, -1, -64, Integer.MIN_VALUE, Integer.MAX_VALUE})
    void portIndexOutsideTheTableTouchesNothing(int index) {
        long client = Bus.CLIENT.nMIDIClientCreate("bad index");
        try {
            assertEquals(0, Bus.CLIENT.nInputPortCreate(client, "in", index), "no port is made");
            assertEquals(0, Bus.TRANSMITTER.nGetMidiCount(index));
            assertNull(Bus.TRANSMITTER.nGetMidiData(index));
        } finally {
            Bus.CLIENT.nMIDIClientDispose(client);
        }
    }

    @Test
    void portIndexAtTheEdgesOfTheTableWorks() {
        for (int index : new int[] {PortIndices.FIRST, PortIndices.LAST}) {
            try (Bus bus = new Bus("edge", index)) {
                byte[] note = {(byte) 0x80, 1, (byte) index};
                bus.sendShort(note);
                assertArrayEquals(note, bus.receive(3));
            }
        }
    }

    /** What a send of `length` bytes out of an array of `arrayLength` makes arrive: all of them, or nothing. */
    private static void checkSend(boolean longMessage, int arrayLength, int length, boolean arrives) {
        try (Bus bus = new Bus("lengths", INDEX)) {
            byte[] bytes = Bus.pattern(arrayLength, length);
            if (longMessage) Bus.OUTPUT.nSendLongMessage(bytes, length, bus.out, Bus.destination());
            else Bus.OUTPUT.nSendShortMessage(bytes, length, bus.out, Bus.destination());
            byte[] expected = arrives ? Arrays.copyOf(bytes, length) : new byte[0];
            byte[] received = bus.receiveUntilMarker();
            assertEquals(expected.length, received.length, "length " + length + " of " + arrayLength);
            assertArrayEquals(expected, received, "length " + length + " of " + arrayLength);
        }
    }

    @ParameterizedTest
    @ValueSource(ints = {1, 3, 18, 19, 31, 32})
    void shortMessagesUpTo32BytesAreSentWhole(int length) {
        checkSend(false, length, length, true);
        checkSend(false, 40, length, true);
    }

    @ParameterizedTest
    @ValueSource(ints = {32_986, 32_987, 32_999, 33_000, 1, 3})
    void longMessagesUpTo33000BytesAreSentWhole(int length) {
        checkSend(true, length, length, true);
        checkSend(true, 40_000, length, true);
    }

    @Test
    void lengthsThatTheArraysCannotHoldSendNothing() {
        checkSend(false, 40, 33, false);
        checkSend(false, 100, 1000, false);
        checkSend(false, 10, 11, false);
        checkSend(false, 0, 1, false);
        checkSend(false, 10, -1, false);
        checkSend(false, 10, Integer.MIN_VALUE, false);
        checkSend(true, 40_000, 33_001, false);
        checkSend(true, 40_000, Integer.MAX_VALUE, false);
        checkSend(true, 100, 101, false);
        checkSend(true, 100, -1, false);
        checkSend(true, 100, Integer.MIN_VALUE, false);
    }

    @Test
    void nullArraysSendNothing() {
        try (Bus bus = new Bus("null arrays", INDEX)) {
            Bus.OUTPUT.nSendShortMessage(null, 3, bus.out, Bus.destination());
            Bus.OUTPUT.nSendShortMessage(null, 0, bus.out, Bus.destination());
            Bus.OUTPUT.nSendLongMessage(null, 3, bus.out, Bus.destination());
            Bus.OUTPUT.nSendLongMessage(null, -1, bus.out, Bus.destination());
            assertArrayEquals(new byte[0], bus.receiveUntilMarker());
        }
    }

    @Test
    void nullStringsCreateNothingAndGiveTheDefault() {
        assertEquals(0, Bus.CLIENT.nMIDIClientCreate(null));
        long client = Bus.CLIENT.nMIDIClientCreate("null names");
        try {
            assertEquals(0, Bus.CLIENT.nInputPortCreate(client, null, INDEX));
            assertEquals(0, Bus.CLIENT.nOutputPortCreate(client, null, INDEX));
            String fallback = new String("fallback");
            assertSame(fallback, Bus.ENDPOINT.nGetStringProperty(Bus.source(), null, fallback));
            assertNull(Bus.ENDPOINT.nGetStringProperty(Bus.source(), null, null));
            assertNull(Bus.ENDPOINT.nGetStringProperty(client, "manufacturer", null));
        } finally {
            Bus.CLIENT.nMIDIClientDispose(client);
        }
    }

    private static String longString(int length, int seed) {
        StringBuilder text = new StringBuilder(length);
        for (int i = 0; i < length; i++) text.append((char) ((i * 31 + seed) % 0xFFFE + 1));
        return text.toString();
    }

    @ParameterizedTest
    @ValueSource(ints = {1023, 1024, 1025, 100_000, 1_000_000})
    void longNamesGoThroughTheHeapAndComeBackWhole(int length) {
        String name = longString(length, length);
        long client = Bus.CLIENT.nMIDIClientCreate(name);
        try {
            String back = Bus.ENDPOINT.nGetStringProperty(client, "name", null);
            assertEquals(length, back.length());
            assertEquals(name, back);
        } finally {
            Bus.CLIENT.nMIDIClientDispose(client);
        }
    }

    @Test
    void aMillionCharacterKeyIsJustAnUnknownKey() {
        String fallback = new String("fallback");
        assertSame(fallback, Bus.ENDPOINT.nGetStringProperty(Bus.source(), longString(1_000_000, 1), fallback));
        char[] nameThenPadding = new char[1_000_000];
        "name".getChars(0, 4, nameThenPadding, 0);
        assertSame(fallback, Bus.ENDPOINT.nGetStringProperty(Bus.source(), new String(nameThenPadding), fallback));
        long client = Bus.CLIENT.nMIDIClientCreate("long port names");
        try {
            assertTrue(Bus.CLIENT.nInputPortCreate(client, longString(1_000_000, 2), INDEX) != 0);
            assertTrue(Bus.CLIENT.nOutputPortCreate(client, longString(1_000_000, 3), INDEX) != 0);
        } finally {
            Bus.CLIENT.nMIDIClientDispose(client);
        }
    }

    /**
     * Two threads poll one port index at once: each message arrives once,
     * whole, in the order of each poller. In every round the pollers wait
     * until a score of entries of different lengths is queued and then race
     * for them. Messages are SysEx-framed, so a cut entry shows.
     */
    @Test
    void twoPollersOfOneIndexNeverLoseOrCutAnEntry() throws InterruptedException {
        final int rounds = 300;
        final int perRound = 20;  // well below the 64 entries a queue holds
        final int messages = rounds * perRound;  // numbered in 14 bits
        try (Bus bus = new Bus("two pollers", INDEX)) {
            AtomicInteger arrived = new AtomicInteger();
            java.util.concurrent.atomic.AtomicBoolean go = new java.util.concurrent.atomic.AtomicBoolean();
            List<List<Integer>> seen = new ArrayList<>();
            List<String> problems = java.util.Collections.synchronizedList(new ArrayList<>());
            Thread[] pollers = new Thread[2];
            for (int p = 0; p < pollers.length; p++) {
                List<Integer> mine = new ArrayList<>();
                seen.add(mine);
                pollers[p] = new Thread(() -> {
                    long deadline = System.nanoTime() + 4 * Bus.PATIENCE_NANOS;
                    while (arrived.get() < messages && problems.isEmpty() && System.nanoTime() < deadline) {
                        if (!go.get()) {
                            Thread.onSpinWait();
                            continue;
                        }
                        byte[] entry = Bus.TRANSMITTER.nGetMidiData(INDEX);
                        if (entry == null) continue;
                        int at = 0;
                        while (at < entry.length) {
                            // F0, number (two 7-bit bytes), number % 23 filler bytes, F7
                            if (entry[at] != (byte) 0xF0 || at + 3 > entry.length) {
                                problems.add("entry does not start a message at " + at + ": " + Arrays.toString(entry));
                                break;
                            }
                            int number = entry[at + 1] | entry[at + 2] << 7;
                            int end = at + 3 + number % 23;
                            if (end >= entry.length || entry[end] != (byte) 0xF7) {
                                problems.add("message " + number + " cut: " + Arrays.toString(entry));
                                break;
                            }
                            mine.add(number);
                            arrived.incrementAndGet();
                            at = end + 1;
                        }
                    }
                });
                pollers[p].start();
            }
            int number = 0;
            for (int round = 0; round < rounds && problems.isEmpty(); round++) {
                go.set(false);
                for (int i = 0; i < perRound; i++, number++) {
                    byte[] message = new byte[number % 23 + 4];
                    message[0] = (byte) 0xF0;
                    message[1] = (byte) (number & 0x7F);
                    message[2] = (byte) (number >> 7 & 0x7F);
                    message[message.length - 1] = (byte) 0xF7;
                    bus.sendShort(message);
                    // Longer than the layer's pacing interval, so that most
                    // messages make entries of their own.
                    long until = System.nanoTime() + 100_000;
                    while (System.nanoTime() < until) Thread.onSpinWait();
                }
                go.set(true);
                long deadline = System.nanoTime() + Bus.PATIENCE_NANOS;
                while (arrived.get() < number && problems.isEmpty() && System.nanoTime() < deadline) Thread.yield();
            }
            for (Thread poller : pollers) poller.join();
            assertEquals(List.of(), problems);
            boolean[] found = new boolean[messages];
            for (List<Integer> mine : seen) {
                for (int i = 1; i < mine.size(); i++) assertTrue(mine.get(i - 1) < mine.get(i), "in order");
                for (int n : mine) {
                    assertTrue(!found[n], "message " + n + " twice");
                    found[n] = true;
                }
            }
            assertEquals(messages, seen.get(0).size() + seen.get(1).size());
        }
    }
}
