package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tessmidi.VirtualPort;
import tessmidi.VirtualPorts;
import tessmidi.support.LoggedWarnings;

/**
 * Time stamps through the bus, and through a virtual source to an input device of this JVM: a
 * message stamped ahead plays at its time and arrives stamped with it, on the input device's
 * clock; one stamped -1 or in the past plays at once and does not wait for it; one stamped far
 * ahead (beyond the 5 s bound) plays at once, with one warning.
 */
class TimeStampTest {
    private static final long AHEAD_MICROS = 150_000;

    /**
     * A device that sends, open, and an open input device of this JVM that hears it, whose
     * transmitter feeds the collector.
     */
    private interface Route extends AutoCloseable {
        MidiDevice sender();

        MidiDevice input();

        /** Closes the sender and opens it again, with an input that hears it. */
        void reopen() throws Exception;

        @Override void close();
    }

    /** "bus": the bus's output device to its input device; "virtual source": a virtual source to its input device. */
    private static Route route(String kind, Receiver collector) throws Exception {
        if (kind.equals("bus")) {
            MidiDevice input = Bus.input();
            MidiDevice output = Bus.output();
            input.open();
            output.open();
            input.getTransmitter().setReceiver(collector);
            return new Route() {
                @Override
                public MidiDevice sender() {
                    return output;
                }

                @Override
                public MidiDevice input() {
                    return input;
                }

                @Override
                public void reopen() throws Exception {
                    output.close();
                    output.open();
                }

                @Override
                public void close() {
                    output.close();
                    input.close();
                }
            };
        }
        return new Route() {
            VirtualPort source;
            MidiDevice input;

            { reopen(); }

            @Override
            public MidiDevice sender() {
                return source;
            }

            @Override
            public MidiDevice input() {
                return input;
            }

            @Override
            public void reopen() throws Exception {
                close();
                source = VirtualPorts.openSource("timed virtual source");
                for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
                    MidiDevice device = MidiSystem.getMidiDevice(info);
                    if (info.getName().equals("timed virtual source") && device.getMaxTransmitters() != 0)
                        input = device;
                }
                assertTrue(input != null, "the virtual source is listed as an input");
                input.open();
                input.getTransmitter().setReceiver(collector);
            }

            @Override
            public void close() {
                if (input != null) input.close();
                if (source != null) source.close();
                input = null;
            }
        };
    }

    /** The input's position minus the output's, read between two readings of the output's. */
    private static long clockDistance(MidiDevice input, MidiDevice output) {
        long best = Long.MAX_VALUE;
        long distance = 0;
        for (int i = 0; i < 8; i++) {
            long before = output.getMicrosecondPosition();
            long in = input.getMicrosecondPosition();
            long after = output.getMicrosecondPosition();
            if (after - before < best) {
                best = after - before;
                distance = in - (before + after) / 2;
            }
        }
        return distance;
    }

    private static ShortMessage note(int key) throws Exception {
        return new ShortMessage(ShortMessage.NOTE_ON, 0, key, 64);
    }

    @ParameterizedTest
    @ValueSource(strings = {"bus", "virtual source"})
    void aMessageStampedAheadPlaysAtItsTimeAndOnesForNowDoNotWaitForIt(String kind) throws Exception {
        Bus.Collector collector = new Bus.Collector();
        try (Route route = route(kind, collector)) {
            MidiDevice input = route.input();
            MidiDevice output = route.sender();
            Receiver receiver = output.getReceiver();
            long asked = output.getMicrosecondPosition() + AHEAD_MICROS;
            receiver.send(note(60), asked);
            receiver.send(note(61), -1);
            receiver.send(note(62), 0);  // the past
            collector.await(2);
            if (output.getMicrosecondPosition() < asked - 20_000) {
                assertEquals(2, collector.messages().size(), "the message for later has not come yet");
            }
            List<MidiMessage> messages = collector.await(3);
            long cameAt = output.getMicrosecondPosition();
            assertEquals(3, messages.size());
            int[] order = {61, 62, 60};
            for (int i = 0; i < 3; i++)
                assertEquals(order[i], ((ShortMessage) messages.get(i)).getData1(), "message " + i);
            assertTrue(cameAt >= asked - 1000, "came at " + cameAt + " µs, its time was " + asked + " µs");
            long expected = asked + clockDistance(input, output);
            long stamp = collector.timeStamps().get(2);
            assertTrue(Math.abs(stamp - expected) <= 100,
                    "stamped " + stamp + " µs, its time was " + expected + " µs on the input's clock");
            assertTrue(collector.timeStamps().get(0) < expected - AHEAD_MICROS / 2, "the message for now did not wait");
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"bus", "virtual source"})
    void aStampFarAheadPlaysAtOnceWithOneWarningPerOpening(String kind) throws Exception {
        Bus.Collector collector = new Bus.Collector();
        try (LoggedWarnings warnings = LoggedWarnings.collect(); Route route = route(kind, collector)) {
            MidiDevice output = route.sender();
            Receiver receiver = output.getReceiver();
            long farAhead = output.getMicrosecondPosition() + 60_000_000;
            receiver.send(note(70), farAhead);
            receiver.send(note(71), farAhead + 1000);
            List<MidiMessage> messages = collector.await(2);
            assertEquals(2, messages.size(), "both came long before their time");
            assertArrayEquals(note(70).getMessage(), messages.get(0).getMessage());
            assertEquals(1, warnings.count("ahead of the device's position"), String.valueOf(warnings));
            route.reopen();
            output = route.sender();
            receiver = output.getReceiver();
            receiver.send(note(72), output.getMicrosecondPosition() + 60_000_000);
            assertEquals(3, collector.await(3).size(), "it came at once after the device opened again");
            assertEquals(2, warnings.count("ahead of the device's position"),
                    "once more after the device opened again: " + warnings);
        }
    }
}
