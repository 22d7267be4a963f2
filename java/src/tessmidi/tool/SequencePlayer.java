package tessmidi.tool;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import javax.sound.midi.InvalidMidiDataException;
import javax.sound.midi.MetaMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.Sequence;
import javax.sound.midi.Sequencer;
import javax.sound.midi.Transmitter;

/** Plays a sequence in real time through the JDK's Sequencer into one receiver. */
final class SequencePlayer {
    private static final int END_OF_TRACK = 0x2F;

    /** Called a few times a second while the sequence plays. */
    interface Progress {
        void at(long microseconds, long lengthMicroseconds);
    }

    private SequencePlayer() {}

    /** Returns when the sequence has played to its end. */
    static void play(Sequence sequence, Receiver receiver, float tempoFactor, Progress progress)
            throws MidiUnavailableException, InvalidMidiDataException, InterruptedException {
        Sequencer sequencer = MidiSystem.getSequencer(false);
        sequencer.open();
        Transmitter transmitter = sequencer.getTransmitter();
        try {
            transmitter.setReceiver(receiver);
            sequencer.setSequence(sequence);
            CountDownLatch ended = new CountDownLatch(1);
            sequencer.addMetaEventListener((MetaMessage meta) -> {
                if (meta.getType() == END_OF_TRACK) ended.countDown();
            });
            sequencer.start();
            sequencer.setTempoFactor(tempoFactor);
            long length = sequence.getMicrosecondLength();
            while (!ended.await(250, TimeUnit.MILLISECONDS)) {
                if (progress != null) progress.at(sequencer.getMicrosecondPosition(), length);
            }
            // The end-of-track event is the last one the sequencer plays, so it is let finish.
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(2);
            while (sequencer.isRunning() && System.nanoTime() < deadline) Thread.sleep(10);
            if (progress != null) progress.at(length, length);
        } finally {
            // Closing the transmitter first keeps the sequencer's closing notes-off out of the receiver.
            transmitter.close();
            sequencer.close();
        }
    }
}
