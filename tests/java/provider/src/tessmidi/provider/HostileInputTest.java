package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static tessmidi.provider.Bus.bytes;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.stream.Stream;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.SysexMessage;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import tessmidi.support.LoggedWarnings;

/** The input path used as a careless or hostile program would use it, over the bus. */
class HostileInputTest {
    private MidiDevice input;
    private MidiDevice output;
    private Receiver toBus;
    private LoggedWarnings logged;

    @BeforeEach
    void openBus() throws Exception {
        logged = LoggedWarnings.collect();
        input = Bus.input();
        output = Bus.output();
        input.open();
        output.open();
        toBus = output.getReceiver();
    }

    @AfterEach
    void closeBus() {
        input.close();
        output.close();
        logged.close();
    }

    private List<String> warnings() {
        return logged.messages();
    }

    /**
     * The warnings once one of them matches (or after 20 s): the input thread's warnings reach the
     * handlers through the thread that logs them, a moment after the input.
     */
    private List<String> warningsOnceOneMatches(Predicate<String> wanted) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        while (warnings().stream().noneMatch(wanted) && System.nanoTime() < deadline) Thread.sleep(1);
        return warnings();
    }

    /** Far more than the 64 entries of a queue hold, sent as fast as the sender can. */
    @ParameterizedTest(name = "{1} of {0} bytes")
    @MethodSource("largeSysex")
    void sysexFarLargerThanAQueueArrivesWhole(int size, int count) throws Exception {
        Bus.Collector collector = new Bus.Collector();
        input.getTransmitter().setReceiver(collector);
        List<byte[]> sent = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            byte[] wire = RoundTripTest.sysex(size, i);
            sent.add(wire);
            toBus.send(new SysexMessage(wire, wire.length), -1);
        }
        List<MidiMessage> received = collector.await(count);
        assertEquals(count, received.size());
        for (int i = 0; i < count; i++) assertArrayEquals(sent.get(i), received.get(i).getMessage(), "SysEx " + i);
    }

    static Stream<Arguments> largeSysex() {
        return Stream.of(Arguments.of(16_000_000, 3), Arguments.of(100_000, 300));
    }

    /** Throws at the first message it gets, then records the rest. */
    static final class FailsOnce implements Receiver {
        private final Runnable failure;
        final Bus.Collector rest = new Bus.Collector();
        private volatile boolean failed;

        FailsOnce(Runnable failure) {
            this.failure = failure;
        }

        @Override
        public void send(MidiMessage message, long timeStamp) {
            if (!failed) {
                failed = true;
                failure.run();
            }
            rest.send(message, timeStamp);
        }

        @Override
        public void close() {}

        void failAgain() {
            failed = false;
        }

        @Override
        public String toString() {
            return "the failing receiver";
        }
    }

    static Stream<Arguments> failures() {
        return Stream.of(Arguments.of("RuntimeException",
                                 (Runnable) () -> { throw new IllegalStateException("from a receiver"); }),
                Arguments.of("AssertionError", (Runnable) () -> { throw new AssertionError("from a receiver"); }),
                Arguments.of("StackOverflowError", (Runnable) HostileInputTest::recurse),
                Arguments.of("OutOfMemoryError", (Runnable) () -> { throw new OutOfMemoryError("from a receiver"); }),
                Arguments.of("checked exception thrown sneakily", (Runnable) () -> sneaky(new IOException("sneaky"))));
    }

    private static int depth;

    private static void recurse() {
        depth++;
        recurse();
    }

    @SuppressWarnings("unchecked")
    private static <T extends Throwable> void sneaky(Throwable t) throws T {
        throw(T) t;
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failures")
    void aFailingReceiverHarmsNoOtherReceiverAndNoLaterMessage(String kind, Runnable failure) throws Exception {
        FailsOnce failing = new FailsOnce(failure);
        Bus.Collector healthy = new Bus.Collector();
        input.getTransmitter().setReceiver(failing);
        input.getTransmitter().setReceiver(healthy);
        byte[] sysex = RoundTripTest.sysex(100_000, 5);
        // The note-on and the start of the SysEx travel in one entry: the failure comes in the
        // middle of cutting it.
        toBus.send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100), -1);
        toBus.send(new SysexMessage(sysex, sysex.length), -1);
        toBus.send(new ShortMessage(ShortMessage.NOTE_OFF, 0, 60, 0), -1);

        List<MidiMessage> all = healthy.await(3);
        assertEquals(3, all.size(), kind);
        assertArrayEquals(bytes(0x90, 60, 100), all.get(0).getMessage(), kind);
        assertArrayEquals(sysex, all.get(1).getMessage(), kind);
        assertArrayEquals(bytes(0x80, 60, 0), all.get(2).getMessage(), kind);
        List<MidiMessage> later = failing.rest.await(2);
        assertEquals(2, later.size(), kind);
        assertArrayEquals(sysex, later.get(0).getMessage(), kind);
        Predicate<String> told = w -> w.contains("the failing receiver") && w.contains("\"Bus 1\"");
        List<String> logged = warningsOnceOneMatches(told);
        assertTrue(logged.stream().anyMatch(told), kind + ": " + logged);
    }

    /** A handler on logger "tessmidi" that throws at every record, or blocks until released. */
    static final class BadHandler extends Handler {
        final boolean blocks;
        final CountDownLatch release = new CountDownLatch(1);
        final List<String> seen = new CopyOnWriteArrayList<>();

        BadHandler(boolean blocks) {
            this.blocks = blocks;
        }

        @Override
        public void publish(LogRecord record) {
            seen.add(record.getMessage());
            if (!blocks) throw new IllegalStateException("a handler that fails");
            try {
                release.await(60, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }

        @Override
        public void flush() {}

        @Override
        public void close() {}
    }

    /**
     * A logging handler that throws, or one that blocks, never stops input: a receiver that
     * fails makes the input thread warn, and every message still reaches the healthy receiver,
     * the later ones too, while the handler blocks. The warning reaches the handler (once released).
     */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"throws", "blocks"})
    void aLoggingHandlerThatThrowsOrBlocksNeverStopsInput(String kind) throws Exception {
        BadHandler handler = new BadHandler(kind.equals("blocks"));
        Logger logger = Logger.getLogger("tessmidi");
        logger.addHandler(handler);
        try {
            FailsOnce failing = new FailsOnce(() -> { throw new IllegalStateException("from a receiver"); });
            Bus.Collector healthy = new Bus.Collector();
            input.getTransmitter().setReceiver(failing);
            input.getTransmitter().setReceiver(healthy);
            for (int round = 0; round < 2; round++) {
                for (int i = 0; i < 10; i++) toBus.send(new ShortMessage(ShortMessage.CONTROL_CHANGE, 0, 7, i), -1);
                assertEquals(10 * (round + 1), healthy.await(10 * (round + 1)).size(), kind + ", round " + round);
                // The second round makes the receiver fail again, with the handler still at it.
                failing.failAgain();
            }
            // The log thread hands the warning on in its own time, which on a loaded machine may
            // come after both rounds: the handler stays until it has it (or a while has passed).
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
            while (handler.seen.stream().noneMatch(w -> w.contains("the failing receiver"))
                    && System.nanoTime() < deadline)
                Thread.sleep(1);
        } finally {
            handler.release.countDown();
            logger.removeHandler(handler);
        }
        assertTrue(handler.seen.stream().anyMatch(w -> w.contains("the failing receiver")), kind + ": " + handler.seen);
    }

    /** Holds the input thread in its first message until released, then collects. */
    static final class Holding implements Receiver {
        final CountDownLatch entered = new CountDownLatch(1);
        final CountDownLatch release = new CountDownLatch(1);
        final Bus.Collector collector = new Bus.Collector();

        @Override
        public void send(MidiMessage message, long timeStamp) {
            entered.countDown();
            try {
                release.await(60, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            collector.send(message, timeStamp);
        }

        @Override
        public void close() {}
    }

    @Test
    void messagesSentAfterOpenArriveWhileAnotherReceiverHoldsTheInputThread() throws Exception {
        Holding holding = new Holding();
        input.getTransmitter().setReceiver(holding);
        toBus.send(new ShortMessage(ShortMessage.NOTE_ON, 0, 1, 1), -1);
        assertTrue(holding.entered.await(20, TimeUnit.SECONDS));

        // The source has one device: closed and opened again while its old receiver still holds
        // the input thread, it must receive what is sent once open() has returned.
        input.close();
        Bus.Collector collector = new Bus.Collector();
        try {
            input.open();
            input.getTransmitter().setReceiver(collector);
            for (int i = 0; i < 10; i++) toBus.send(new ShortMessage(ShortMessage.CONTROL_CHANGE, 0, 7, i), -1);
            holding.release.countDown();
            List<MidiMessage> received = collector.await(10);
            assertEquals(10, received.size());
            for (int i = 0; i < 10; i++) assertArrayEquals(bytes(0xB0, 7, i), received.get(i).getMessage());
        } finally {
            holding.release.countDown();
        }
    }

    /**
     * A receiver that holds the input thread for longer than the bus waits for it: the queue
     * overflows in the middle of a SysEx, and that SysEx must not arrive with a piece missing.
     */
    @Test
    void aSysexThatLostAPieceIsDroppedWithOneWarning() throws Exception {
        Holding holding = new Holding();
        Bus.Collector collector = holding.collector;
        input.getTransmitter().setReceiver(holding);
        try {
            toBus.send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100), -1);
            assertTrue(holding.entered.await(20, TimeUnit.SECONDS));
            // Far more than the queue and the bus's backlog hold: the bus gives up waiting.
            byte[] sysex = RoundTripTest.sysex(12_000_000, 9);
            toBus.send(new SysexMessage(sysex, sysex.length), -1);
        } finally {
            holding.release.countDown();
        }
        // Once the queue has been taken from, a marker shows that everything before it was handled.
        collector.await(1);
        Thread.sleep(500);
        toBus.send(new ShortMessage(ShortMessage.NOTE_OFF, 0, 60, 0), -1);
        collector.await(2);
        Thread.sleep(200);
        List<MidiMessage> received = collector.messages();
        assertEquals(2, received.size(), "the SysEx must not arrive: " + received);
        assertArrayEquals(bytes(0x90, 60, 100), received.get(0).getMessage());
        assertArrayEquals(bytes(0x80, 60, 0), received.get(1).getMessage());
        Predicate<String> dropped = w -> w.contains("a SysEx from \"Bus 1\" was dropped");
        warningsOnceOneMatches(dropped);
        Thread.sleep(100);  // for a second one, which must not come
        assertEquals(1, warnings().stream().filter(dropped).count(), warnings().toString());
    }

    /** Claims more bytes than it holds. */
    static final class Overclaiming extends MidiMessage {
        Overclaiming(byte[] bytes) {
            super(bytes);
        }

        @Override
        public int getLength() {
            return super.getLength() + 1;
        }

        @Override
        public Overclaiming clone() {
            return new Overclaiming(getMessage());
        }
    }

    /** Each size takes another road out: short message, long message, pieces. */
    @ParameterizedTest(name = "{0} bytes held")
    @ValueSource(ints = {3, 100, 33_000, 70_000})
    void aMessageLongerThanItsArrayIsRefusedAndNothingGoesOut(int held) throws Exception {
        Bus.Collector collector = new Bus.Collector();
        input.getTransmitter().setReceiver(collector);
        byte[] wire = RoundTripTest.sysex(held, held);
        wire[0] = (byte) 0x90;  // a note-on followed by data bytes, on every road
        assertThrows(IllegalArgumentException.class, () -> toBus.send(new Overclaiming(wire), -1));
        toBus.send(new ShortMessage(ShortMessage.TUNE_REQUEST), -1);
        List<MidiMessage> received = collector.await(1);
        Thread.sleep(50);
        assertEquals(1, collector.messages().size(), "only the marker: " + received);
        assertArrayEquals(bytes(0xF6), received.get(0).getMessage());
    }
}
