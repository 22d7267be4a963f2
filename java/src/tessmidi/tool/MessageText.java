package tessmidi.tool;

import javax.sound.midi.MidiMessage;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.SysexMessage;

/**
 * Decodes a MIDI message into one line of text, such as {@code note-on ch 1 C4 vel 100}.
 *
 * <pre>{@code
 * MessageText.of(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100)); // "note-on ch 1 C4 vel 100"
 * MessageText.noteName(69);                                           // "A4"
 * }</pre>
 */
final class MessageText {
    private static final String[] NOTE_NAMES = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    private static final int SYSEX_BYTES_SHOWN = 16;

    private MessageText() {}

    /**
     * Decodes one message.
     *
     * @param message any MIDI message
     * @return one line without a newline, with the kind, channel and values, or the bytes in hex
     */
    static String of(MidiMessage message) {
        if (message instanceof SysexMessage) return sysex(message.getMessage());
        if (message instanceof ShortMessage) return shortMessage((ShortMessage) message);
        return "other " + hex(message.getMessage(), message.getLength());
    }

    /**
     * The name of a note number, so that 60 is C4 and 69 is A4.
     *
     * @param note a MIDI note number, 0 to 127
     * @return the note's letter, sharp and octave, such as {@code C#4}
     */
    static String noteName(int note) {
        return NOTE_NAMES[note % 12] + (note / 12 - 1);
    }

    private static String shortMessage(ShortMessage m) {
        String ch = "ch " + (m.getChannel() + 1) + " ";
        int d1 = m.getData1();
        int d2 = m.getData2();
        // clang-format off
        switch (m.getStatus() < 0xF0 ? m.getCommand() : m.getStatus()) {
            case ShortMessage.NOTE_OFF: return "note-off " + ch + noteName(d1) + " vel " + d2;
            case ShortMessage.NOTE_ON: return "note-on " + ch + noteName(d1) + " vel " + d2;
            case ShortMessage.POLY_PRESSURE: return "poly-pressure " + ch + noteName(d1) + " " + d2;
            case ShortMessage.CONTROL_CHANGE: return "control-change " + ch + "cc " + d1 + " value " + d2;
            case ShortMessage.PROGRAM_CHANGE: return "program-change " + ch + "program " + d1;
            case ShortMessage.CHANNEL_PRESSURE: return "channel-pressure " + ch + d1;
            case ShortMessage.PITCH_BEND: return "pitch-bend " + ch + ((d2 << 7 | d1) - 8192);
            case ShortMessage.MIDI_TIME_CODE: return "time-code " + (d1 >> 4) + " " + (d1 & 0x0F);
            case ShortMessage.SONG_POSITION_POINTER: return "song-position " + (d2 << 7 | d1);
            case ShortMessage.SONG_SELECT: return "song-select " + d1;
            case ShortMessage.TUNE_REQUEST: return "tune-request";
            case ShortMessage.TIMING_CLOCK: return "clock";
            case ShortMessage.START: return "start";
            case ShortMessage.CONTINUE: return "continue";
            case ShortMessage.STOP: return "stop";
            case ShortMessage.ACTIVE_SENSING: return "active-sensing";
            case ShortMessage.SYSTEM_RESET: return "reset";
            default: return "undefined " + hex(m.getMessage(), m.getLength());
        }
        // clang-format on
    }

    private static String sysex(byte[] bytes) {
        String kind = (bytes[0] & 0xFF) == 0xF0 ? "sysex" : "sysex-continued";
        int shown = Math.min(bytes.length, SYSEX_BYTES_SHOWN);
        return kind + " " + bytes.length + " bytes " + hex(bytes, shown) + (shown < bytes.length ? " ..." : "");
    }

    static String hex(byte[] bytes, int length) {
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < length; i++) {
            if (i > 0) text.append(' ');
            text.append(String.format("%02X", bytes[i] & 0xFF));
        }
        return text.toString();
    }
}
