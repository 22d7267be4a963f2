package tessmidi.tool;

import javax.sound.midi.InvalidMidiDataException;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;

/**
 * Passes messages on to a receiver and keeps track of the notes that sound and the channels
 * used, so that a playback cut short leaves nothing hanging. {@link #silence()} sends a note-off
 * for each sounding note and All Notes Off on each channel used, and lets nothing through after.
 */
final class SoundingNotes implements Receiver {
    private static final int ALL_NOTES_OFF = 123;

    private final Receiver next;
    private final boolean[][] sounding = new boolean[16][128];
    private final boolean[] channelUsed = new boolean[16];
    private boolean silenced;

    SoundingNotes(Receiver next) {
        this.next = next;
    }

    @Override
    public synchronized void send(MidiMessage message, long timeStamp) {
        if (silenced) return;
        if (message instanceof ShortMessage && message.getStatus() < 0xF0) {
            ShortMessage m = (ShortMessage) message;
            int channel = m.getChannel();
            channelUsed[channel] = true;
            if (m.getCommand() == ShortMessage.NOTE_ON) sounding[channel][m.getData1()] = m.getData2() > 0;
            else if (m.getCommand() == ShortMessage.NOTE_OFF) sounding[channel][m.getData1()] = false;
        }
        next.send(message, timeStamp);
    }

    /** Silences what sounds, once. From then on every message is dropped. */
    synchronized void silence() {
        if (silenced) return;
        silenced = true;
        try {
            for (int channel = 0; channel < 16; channel++) {
                for (int note = 0; note < 128; note++) {
                    if (!sounding[channel][note]) continue;
                    next.send(new ShortMessage(ShortMessage.NOTE_OFF, channel, note, 0), -1);
                    sounding[channel][note] = false;
                }
            }
            for (int channel = 0; channel < 16; channel++) {
                if (channelUsed[channel]) {
                    next.send(new ShortMessage(ShortMessage.CONTROL_CHANGE, channel, ALL_NOTES_OFF, 0), -1);
                }
            }
        } catch (InvalidMidiDataException cannotHappen) {
            throw new AssertionError(cannotHappen);
        } catch (IllegalStateException deviceAlreadyClosed) {
            // The device is closed, so there is nothing left to silence through.
        }
    }

    synchronized boolean isSilenced() {
        return silenced;
    }

    @Override
    public void close() {}
}
