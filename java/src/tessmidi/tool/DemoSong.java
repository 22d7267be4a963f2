package tessmidi.tool;

import javax.sound.midi.InvalidMidiDataException;
import javax.sound.midi.MidiEvent;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.Sequence;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.SysexMessage;
import javax.sound.midi.Track;

/**
 * A sequence made up on the spot, for machines without Debian's openttd-openmsx MIDI files. It has
 * 32 bars at 120 bpm of bass, chords and drums, with program and controller changes, pitch bends
 * and a General MIDI reset SysEx at the start.
 */
final class DemoSong {
    private static final int TICKS_PER_BEAT = 480;
    private static final int BARS = 32;
    private static final int[][] CHORDS = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};

    private DemoSong() {}

    static Sequence make() throws InvalidMidiDataException {
        Sequence sequence = new Sequence(Sequence.PPQ, TICKS_PER_BEAT);
        Track setup = sequence.createTrack();
        add(setup, 0, new SysexMessage(new byte[] {(byte) 0xF0, 0x7E, 0x7F, 0x09, 0x01, (byte) 0xF7}, 6));
        add(setup, 0, new ShortMessage(ShortMessage.PROGRAM_CHANGE, 0, 33, 0));
        add(setup, 0, new ShortMessage(ShortMessage.PROGRAM_CHANGE, 1, 0, 0));
        add(setup, 0, new ShortMessage(ShortMessage.CONTROL_CHANGE, 1, 7, 100));

        Track bass = sequence.createTrack();
        Track chords = sequence.createTrack();
        Track drums = sequence.createTrack();
        for (int bar = 0; bar < BARS; bar++) {
            long start = (long) bar * 4 * TICKS_PER_BEAT;
            int[] chord = CHORDS[bar % CHORDS.length];
            for (int beat = 0; beat < 4; beat++) {
                long at = start + (long) beat * TICKS_PER_BEAT;
                note(bass, 0, chord[0] - 24 + (beat == 3 ? 7 : 0), 100, at, TICKS_PER_BEAT - 40);
                note(drums, 9, beat % 2 == 0 ? 36 : 38, 110, at, 60);
                note(drums, 9, 42, 80, at + TICKS_PER_BEAT / 2, 60);
            }
            for (int pitch : chord) note(chords, 1, pitch, 70, start, 4 * TICKS_PER_BEAT - 60);
            for (int step = 0; step < 8; step++) {
                int bend = 8192 + (step < 4 ? step : 8 - step) * 256;
                add(chords, start + step * 60, new ShortMessage(ShortMessage.PITCH_BEND, 1, bend & 0x7F, bend >> 7));
            }
            add(chords, start + 3 * TICKS_PER_BEAT,
                    new ShortMessage(ShortMessage.CONTROL_CHANGE, 1, 11, 60 + bar % 40));
        }
        return sequence;
    }

    private static void note(Track track, int channel, int pitch, int velocity, long at, long length)
            throws InvalidMidiDataException {
        add(track, at, new ShortMessage(ShortMessage.NOTE_ON, channel, pitch, velocity));
        add(track, at + length, new ShortMessage(ShortMessage.NOTE_OFF, channel, pitch, 0));
    }

    private static void add(Track track, long tick, MidiMessage message) {
        track.add(new MidiEvent(message, tick));
    }
}
