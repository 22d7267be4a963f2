package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static tessmidi.provider.Bus.bytes;

import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.stream.Stream;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.SysexMessage;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** What goes into the bus's output comes out of its input, message for message. */
class RoundTripTest {
    private static MidiDevice input;
    private static MidiDevice output;
    private static Receiver toBus;
    private static final Bus.Collector fromBus = new Bus.Collector();

    @BeforeAll
    static void openBus() throws Exception {
        input = Bus.input();
        output = Bus.output();
        input.open();
        output.open();
        input.getTransmitter().setReceiver(fromBus);
        toBus = output.getReceiver();
    }

    @AfterAll
    static void closeBus() {
        input.close();
        output.close();
    }

    @BeforeEach
    void forgetEarlierInput() {
        fromBus.clear();
    }

    static Stream<Arguments> everyKindOfShortMessage() {
        return Stream.of(Arguments.of("note-off", bytes(0x80, 60, 0)),
                Arguments.of("note-on, channel 16", bytes(0x9F, 127, 127)),
                Arguments.of("poly pressure", bytes(0xA3, 64, 50)), Arguments.of("control change", bytes(0xB0, 7, 100)),
                Arguments.of("program change", bytes(0xC5, 42)), Arguments.of("channel pressure", bytes(0xD9, 99)),
                Arguments.of("pitch bend", bytes(0xE0, 0x7F, 0x7F)),
                Arguments.of("time code quarter frame", bytes(0xF1, 0x35)),
                Arguments.of("song position", bytes(0xF2, 0x10, 0x20)), Arguments.of("song select", bytes(0xF3, 5)),
                Arguments.of("tune request", bytes(0xF6)), Arguments.of("clock", bytes(0xF8)),
                Arguments.of("start", bytes(0xFA)), Arguments.of("continue", bytes(0xFB)),
                Arguments.of("stop", bytes(0xFC)), Arguments.of("active sensing", bytes(0xFE)),
                Arguments.of("reset", bytes(0xFF)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("everyKindOfShortMessage")
    void shortMessageComesBackAsItWent(String kind, byte[] wire) throws Exception {
        ShortMessage message = shortMessage(wire);
        toBus.send(message, -1);
        List<MidiMessage> received = fromBus.await(1);
        assertEquals(1, received.size(), kind);
        assertTrue(received.get(0) instanceof ShortMessage, kind);
        assertArrayEquals(wire, received.get(0).getMessage(), kind);
    }

    /** Sizes around the most that one long message carries, and far beyond it. */
    @ParameterizedTest(name = "{0} bytes")
    @ValueSource(ints = {3, 1024, 32_999, 33_000, 33_001, 200 * 1024})
    void sysexOfAnySizeArrivesWhole(int size) throws Exception {
        byte[] wire = sysex(size, size);
        toBus.send(new SysexMessage(wire, wire.length), -1);
        List<MidiMessage> received = fromBus.await(1);
        assertEquals(1, received.size());
        assertTrue(received.get(0) instanceof SysexMessage);
        assertArrayEquals(wire, received.get(0).getMessage());
    }

    @Test
    void messagesAroundALargeSysexKeepTheirOrder() throws Exception {
        byte[] big = sysex(100_000, 7);
        toBus.send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100), -1);
        toBus.send(new SysexMessage(big, big.length), -1);
        toBus.send(new ShortMessage(ShortMessage.NOTE_OFF, 0, 60, 0), -1);
        List<MidiMessage> received = fromBus.await(3);
        assertEquals(3, received.size());
        assertArrayEquals(bytes(0x90, 60, 100), received.get(0).getMessage());
        assertArrayEquals(big, received.get(1).getMessage());
        assertArrayEquals(bytes(0x80, 60, 0), received.get(2).getMessage());
    }

    @Test
    void sysexSentInTwoPartsWithAContinuationArrivesAsOne() throws Exception {
        toBus.send(new SysexMessage(bytes(0xF0, 0x43, 0x10), 3), -1);
        toBus.send(new SysexMessage(bytes(0xF7, 0x4C, 0x00, 0xF7), 4), -1);
        toBus.send(new ShortMessage(ShortMessage.TUNE_REQUEST), -1);
        List<MidiMessage> received = fromBus.await(2);
        assertEquals(2, received.size());
        assertArrayEquals(bytes(0xF0, 0x43, 0x10, 0x4C, 0x00, 0xF7), received.get(0).getMessage());
        assertArrayEquals(bytes(0xF6), received.get(1).getMessage());
    }

    /** Raw byte streams as a device may put them on the wire, and the messages they must become. */
    static Stream<Arguments> wireStreams() {
        return Stream.of(Arguments.of("running status", bytes(0x90, 60, 100, 62, 100, 64, 0),
                                 new byte[][] {bytes(0x90, 60, 100), bytes(0x90, 62, 100), bytes(0x90, 64, 0)}),
                Arguments.of("running status with one data byte", bytes(0xC0, 1, 2),
                        new byte[][] {bytes(0xC0, 1), bytes(0xC0, 2)}),
                Arguments.of("clock inside a note", bytes(0x90, 60, 0xF8, 100),
                        new byte[][] {bytes(0xF8), bytes(0x90, 60, 100)}),
                Arguments.of("clock inside a SysEx", bytes(0xF0, 1, 2, 0xF8, 3, 0xF7),
                        new byte[][] {bytes(0xF8), bytes(0xF0, 1, 2, 3, 0xF7)}),
                Arguments.of("running status survives real time", bytes(0xB0, 7, 1, 0xFE, 7, 2),
                        new byte[][] {bytes(0xB0, 7, 1), bytes(0xFE), bytes(0xB0, 7, 2)}),
                Arguments.of("system common ends running status", bytes(0x90, 60, 1, 0xF6, 61, 1),
                        new byte[][] {bytes(0x90, 60, 1), bytes(0xF6)}),
                Arguments.of("a status byte ends an open SysEx", bytes(0xF0, 1, 2, 0x80, 60, 0),
                        new byte[][] {bytes(0xF0, 1, 2), bytes(0x80, 60, 0)}),
                Arguments.of("data with no status to belong to is dropped", bytes(0xF6, 60, 100, 0x90, 60, 100),
                        new byte[][] {bytes(0xF6), bytes(0x90, 60, 100)}),
                Arguments.of("undefined and stray status bytes are dropped", bytes(0xF4, 0xF5, 0xF7, 0xC0, 9),
                        new byte[][] {bytes(0xC0, 9)}));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("wireStreams")
    void wireStreamBecomesMessages(String kind, byte[] wire, byte[][] expected) throws Exception {
        toBus.send(new Bus.RawMessage(wire), -1);
        // a marker after the stream shows that everything before it has been handled
        toBus.send(new ShortMessage(ShortMessage.NOTE_OFF, 15, 1, 1), -1);
        List<MidiMessage> received = fromBus.await(expected.length + 1);
        assertEquals(expected.length + 1, received.size(), kind);
        for (int i = 0; i < expected.length; i++) assertArrayEquals(expected[i], received.get(i).getMessage(), kind);
    }

    @Test
    void timeStampIsTheInputDevicesPositionAtReceipt() throws Exception {
        List<long[]> windows = new ArrayList<>();
        for (int i = 0; i < 20; i++) {
            long before = input.getMicrosecondPosition();
            toBus.send(new ShortMessage(ShortMessage.CONTROL_CHANGE, 0, 1, i), -1);
            fromBus.await(i + 1);
            windows.add(new long[] {before, input.getMicrosecondPosition()});
        }
        List<Long> stamps = fromBus.timeStamps();
        assertEquals(20, stamps.size());
        for (int i = 0; i < stamps.size(); i++) {
            long stamp = stamps.get(i);
            assertTrue(windows.get(i)[0] <= stamp && stamp <= windows.get(i)[1],
                    "message " + i + ": " + stamp + " outside " + windows.get(i)[0] + ".." + windows.get(i)[1]);
        }
    }

    @Test
    void randomShortMessagesKeepTheirOrder() throws Exception {
        Random random = new Random(3);
        List<byte[]> sent = new ArrayList<>();
        for (int i = 0; i < 500; i++) {
            int status = 0x80 + random.nextInt(0x70);
            int length = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
            byte[] wire = length == 2 ? bytes(status, random.nextInt(128))
                                      : bytes(status, random.nextInt(128), random.nextInt(128));
            sent.add(wire);
            toBus.send(shortMessage(wire), -1);
        }
        List<MidiMessage> received = fromBus.await(sent.size());
        assertEquals(sent.size(), received.size());
        for (int i = 0; i < sent.size(); i++)
            assertArrayEquals(sent.get(i), received.get(i).getMessage(), "message " + i);
    }

    static ShortMessage shortMessage(byte[] wire) throws Exception {
        int status = wire[0] & 0xFF;
        if (wire.length == 1) return new ShortMessage(status);
        return new ShortMessage(status, wire[1], wire.length > 2 ? wire[2] : 0);
    }

    /** F0, {@code size - 2} data bytes that differ from position to position, F7. */
    static byte[] sysex(int size, int seed) {
        byte[] wire = new byte[size];
        Random random = new Random(seed);
        wire[0] = (byte) 0xF0;
        for (int i = 1; i < size - 1; i++) wire[i] = (byte) random.nextInt(128);
        wire[size - 1] = (byte) 0xF7;
        return wire;
    }
}
