package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import javax.sound.midi.MetaMessage;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiEvent;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;
import javax.sound.midi.Sequence;
import javax.sound.midi.Sequencer;
import javax.sound.midi.Track;
import org.junit.jupiter.api.Test;

/** A real MIDI file played with the JDK's Sequencer through the bus arrives complete and in order. */
class SequencerPlaybackTest {
    /** From Debian's openttd-openmsx: 60 s, some 2,600 events on many channels. */
    private static final File SONG = new File("/usr/share/games/openttd/baseset/openmsx/5432gone_redfarn.mid");
    private static final float TEMPO_FACTOR = 8;

    /** Records what the sequencer sends, then passes it to the bus. */
    private static final class Tap implements Receiver {
        final List<byte[]> sent = new ArrayList<>();
        final Receiver next;

        Tap(Receiver next) {
            this.next = next;
        }

        @Override
        public void send(MidiMessage message, long timeStamp) {
            synchronized (this) {
                sent.add(message.getMessage());
            }
            next.send(message, timeStamp);
        }

        @Override
        public void close() {}
    }

    @Test
    void everyEventOfTheFileArrivesInOrder() throws Exception {
        assertTrue(SONG.isFile(), SONG + " is missing (Debian package openttd-openmsx)");
        Sequence song = MidiSystem.getSequence(SONG);

        MidiDevice input = Bus.input();
        MidiDevice output = Bus.output();
        Sequencer sequencer = MidiSystem.getSequencer(false);
        Bus.Collector received = new Bus.Collector();
        Tap tap;
        input.open();
        output.open();
        sequencer.open();
        try {
            input.getTransmitter().setReceiver(received);
            tap = new Tap(output.getReceiver());
            sequencer.getTransmitter().setReceiver(tap);
            sequencer.setSequence(song);
            CountDownLatch ended = new CountDownLatch(1);
            sequencer.addMetaEventListener(meta -> {
                if (meta.getType() == 0x2F) ended.countDown();
            });
            sequencer.start();
            sequencer.setTempoFactor(TEMPO_FACTOR);
            assertTrue(ended.await(5, TimeUnit.MINUTES), "the sequencer never reached the end");
            sequencer.stop();
        } finally {
            sequencer.close();
        }
        List<byte[]> sent;
        synchronized (tap) {
            sent = new ArrayList<>(tap.sent);
        }
        List<MidiMessage> arrived = received.await(sent.size());
        input.close();
        output.close();

        // What the sequencer sent came out of the bus, message for message, in order.
        assertEquals(sent.size(), arrived.size());
        for (int i = 0; i < sent.size(); i++) assertArrayEquals(sent.get(i), arrived.get(i).getMessage(), "event " + i);

        // And every event of the file is among them, as often as the file has it.
        Map<String, Integer> expected = new HashMap<>();
        int fileEvents = 0;
        for (Track track : song.getTracks()) {
            for (int i = 0; i < track.size(); i++) {
                MidiEvent event = track.get(i);
                if (event.getMessage() instanceof MetaMessage) continue;
                expected.merge(Arrays.toString(event.getMessage().getMessage()), 1, Integer::sum);
                fileEvents++;
            }
        }
        assertTrue(fileEvents > 2000, "only " + fileEvents + " events in the file");
        for (MidiMessage message : arrived)
            expected.computeIfPresent(Arrays.toString(message.getMessage()), (k, n) -> n - 1);
        expected.values().removeIf(n -> n <= 0);
        assertEquals(new HashMap<String, Integer>(), expected, "file events that never arrived");
    }
}
