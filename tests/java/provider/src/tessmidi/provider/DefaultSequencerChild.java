package tessmidi.provider;

import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiDeviceReceiver;
import javax.sound.midi.MidiEvent;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;
import javax.sound.midi.Sequence;
import javax.sound.midi.Sequencer;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.Synthesizer;
import javax.sound.midi.Track;
import javax.sound.midi.VoiceStatus;

/**
 * Run in a child JVM by DefaultSequencerTest, with or without tessmidi.jar: what a desktop program
 * does to play a song. Prints the ports listed, the device of MidiSystem.getReceiver(), where
 * MidiSystem.getSequencer() connected its sequencer, and whether a synthesizer behind it sounded
 * the notes.
 */
public final class DefaultSequencerChild {
    private DefaultSequencerChild() {}

    public static void main(String[] args) throws Exception {
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) System.out.println("device: " + info.getName());
        Receiver defaultReceiver = MidiSystem.getReceiver();
        System.out.println("default receiver: "
                + ((MidiDeviceReceiver) defaultReceiver).getMidiDevice().getDeviceInfo().getName());
        defaultReceiver.close();
        Sequencer sequencer = MidiSystem.getSequencer();
        Receiver receiver = sequencer.getTransmitters().get(0).getReceiver();
        MidiDevice device =
                receiver instanceof MidiDeviceReceiver ? ((MidiDeviceReceiver) receiver).getMidiDevice() : null;
        System.out.println("sequencer plays to: "
                + (device == null ? receiver
                                  : device.getDeviceInfo().getName()
                                        + (device instanceof Synthesizer ? " (synthesizer)" : "")));

        Sequence song = new Sequence(Sequence.PPQ, 480);
        Track track = song.createTrack();
        for (int i = 0; i < 4; i++) {
            track.add(new MidiEvent(new ShortMessage(ShortMessage.NOTE_ON, 0, 60 + i, 100), i * 240L));
            track.add(new MidiEvent(new ShortMessage(ShortMessage.NOTE_OFF, 0, 60 + i, 0), i * 240L + 200));
        }
        sequencer.open();
        sequencer.setSequence(song);
        boolean sounded = false;
        // JDK 17's sequencer now and then stops within a millisecond of start(), at position 0,
        // having played nothing (with or without tessmidi.jar): such a start is tried again.
        for (int start = 0; start < 3 && !sounded; start++) {
            sequencer.setTickPosition(0);
            sequencer.start();
            long deadline = System.nanoTime() + 20_000_000_000L;
            while (sequencer.isRunning() && System.nanoTime() < deadline) {
                if (device instanceof Synthesizer) {
                    for (VoiceStatus voice : ((Synthesizer) device).getVoiceStatus()) sounded |= voice.active;
                }
                Thread.sleep(5);
            }
        }
        System.out.println("synthesizer sounded: " + sounded);
        sequencer.close();
        System.exit(0);
    }
}
