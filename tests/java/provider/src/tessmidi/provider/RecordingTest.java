package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiEvent;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;
import javax.sound.midi.Sequence;
import javax.sound.midi.Sequencer;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.Track;
import org.junit.jupiter.api.Test;

/**
 * Recording from the bus with the JDK's Sequencer, as docs/java.md describes it: the sequencer
 * takes the input device's time stamps (microseconds since its open()) as positions in the
 * sequence, so a device opened long before startRecording() shifts what it records; opening it
 * just before, or passing -1 as the time stamp, records at the right place. The bounds come from
 * times measured around each step, so a slow machine moves nothing across them.
 */
class RecordingTest {
    private static final int RESOLUTION = 480;
    /** The sequencer's tempo when a sequence sets none: 120 beats a minute. */
    private static final double TICKS_PER_MICROSECOND = 2.0 * RESOLUTION / 1e6;
    private static final long EARLY_OPEN_MILLIS = 1500;

    private static final class Recorded {
        long tick;
        /** Microseconds from the end of the device's open() to the send: at most its time stamp. */
        long sinceOpen;
        /**
         * Microseconds from just before startRecording() (and the open, when that comes just before) to
         * stopRecording().
         */
        long recordingSpan;
    }

    /** Opens the input with the recorder's connection first and the collector second; returns when it is open. */
    private static long listen(MidiDevice input, Receiver connection, Receiver collector) throws Exception {
        input.open();
        long opened = System.nanoTime();
        input.getTransmitter().setReceiver(connection);
        input.getTransmitter().setReceiver(collector);
        return opened;
    }

    private static Recorded record(boolean openJustBefore, boolean minusOne) throws Exception {
        MidiDevice input = Bus.input();
        MidiDevice output = Bus.output();
        Sequencer sequencer = MidiSystem.getSequencer(false);
        Recorded result = new Recorded();
        output.open();
        sequencer.open();
        try {
            Sequence sequence = new Sequence(Sequence.PPQ, RESOLUTION);
            Track track = sequence.createTrack();
            // A length to record into: the sequencer's own position stops at the sequence's end.
            sequence.createTrack().add(
                    new MidiEvent(new ShortMessage(ShortMessage.CONTROL_CHANGE, 15, 3, 0), 60L * 960));
            sequencer.setSequence(sequence);
            sequencer.recordEnable(track, -1);
            Receiver recorder = sequencer.getReceiver();
            Receiver connection = !minusOne ? recorder : new Receiver() {
                @Override
                public void send(MidiMessage message, long timeStamp) {
                    recorder.send(message, -1);
                }

                @Override
                public void close() {}
            };
            // Delivered after the recorder's, on the same thread: once here, the recorder has it.
            Bus.Collector arrived = new Bus.Collector();
            long afterOpen = 0;
            if (!openJustBefore) {
                afterOpen = listen(input, connection, arrived);
                Thread.sleep(EARLY_OPEN_MILLIS);
            }
            long beforeStart = System.nanoTime();
            if (openJustBefore) afterOpen = listen(input, connection, arrived);
            sequencer.startRecording();
            Thread.sleep(200);
            long sent = System.nanoTime();
            output.getReceiver().send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100), -1);
            assertEquals(1, arrived.await(1).size());
            sequencer.stopRecording();
            long stopped = System.nanoTime();
            List<Long> ticks = new ArrayList<>();
            for (int i = 0; i < track.size(); i++) {
                if (track.get(i).getMessage() instanceof ShortMessage) ticks.add(track.get(i).getTick());
            }
            assertEquals(1, ticks.size(), "recorded: " + ticks);
            result.tick = ticks.get(0);
            result.sinceOpen = (sent - afterOpen) / 1000;
            result.recordingSpan = (stopped - beforeStart) / 1000;
        } finally {
            sequencer.close();
            input.close();
            output.close();
        }
        return result;
    }

    @Test
    void aDeviceOpenedLongBeforeStartRecordingShiftsWhatItRecords() throws Exception {
        Recorded r = record(false, false);
        assertTrue(r.tick >= r.sinceOpen * TICKS_PER_MICROSECOND - 2,
                r.tick + " ticks, sent " + r.sinceOpen + " us after the open");
        assertTrue(r.sinceOpen >= EARLY_OPEN_MILLIS * 1000);
    }

    @Test
    void openingTheDeviceJustBeforeStartRecordingRecordsInPlace() throws Exception {
        Recorded r = record(true, false);
        assertTrue(r.tick <= r.recordingSpan * TICKS_PER_MICROSECOND,
                r.tick + " ticks, recording lasted " + r.recordingSpan + " us");
    }

    @Test
    void aReceiverThatPassesMinusOneRecordsInPlace() throws Exception {
        Recorded r = record(false, true);
        assertTrue(r.tick <= r.recordingSpan * TICKS_PER_MICROSECOND,
                r.tick + " ticks, recording lasted " + r.recordingSpan + " us");
    }
}
