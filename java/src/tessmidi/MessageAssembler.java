package tessmidi;

import java.util.Arrays;
import javax.sound.midi.InvalidMidiDataException;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.SysexMessage;

/**
 * Cuts the byte stream of one input port into MIDI messages. The stream arrives in entries that
 * are the concatenated bytes of one or more packet lists, so a message may start in one entry and
 * end in a later one (a long SysEx nearly always does), and one entry may hold many messages.
 *
 * <p>It follows the MIDI 1.0 wire rules: running status for channel messages; a real-time byte
 * (0xF8..0xFF) is a message of its own wherever it appears, even inside a SysEx or between the
 * bytes of another message, and changes nothing else; any other status byte ends a SysEx that is
 * still open (which is then delivered as it is, without 0xF7) and a channel message still short of
 * data; system common messages cancel running status; data bytes with no status to belong to, a
 * stray 0xF7 and the undefined 0xF4 and 0xF5 are dropped.
 *
 * <p>Not thread-safe: one assembler per byte stream, fed by one thread at a time.
 */
public final class MessageAssembler {
    /** Receives each complete message with the time stamp of the bytes that completed it. */
    public interface Output {
        /**
         * Takes one message.
         *
         * @param message a ShortMessage (channel, system common or real-time) or a SysexMessage
         * @param timeStamp the time stamp given with the bytes that completed it
         */
        void message(MidiMessage message, long timeStamp);
    }

    private final Output output;

    private int status;          // status of the message being collected or of running status, 0 if none
    private int needed;          // data bytes that the current status takes
    private final byte[] data = new byte[2];
    private int have;            // data bytes collected so far
    private boolean statusWithoutData;  // a status byte came, its message has not been completed

    private boolean inSysex;
    private byte[] sysex = new byte[256];
    private int sysexLength;

    /**
     * Makes an assembler with nothing received yet.
     *
     * @param output where complete messages go, on the thread that calls {@link #accept}
     */
    public MessageAssembler(Output output) {
        this.output = output;
    }

    /**
     * Whether a message has begun and is not complete yet.
     *
     * @return true while a SysEx is open or a message lacks data bytes
     */
    public boolean hasPartialMessage() {
        return inSysex || have > 0 || statusWithoutData;
    }

    /** Forgets any message half received, as after a reopen. */
    public void reset() {
        status = 0;
        have = 0;
        statusWithoutData = false;
        inSysex = false;
        sysexLength = 0;
        if (sysex.length > 64 * 1024) sysex = new byte[256];
    }

    /**
     * Takes the next bytes of the stream; complete messages go to the output at once.
     *
     * @param bytes the next bytes, in the order they came
     * @param timeStamp the time stamp of these bytes, given to each message they complete
     */
    public void accept(byte[] bytes, long timeStamp) {
        for (byte b : bytes) {
            int value = b & 0xFF;
            if (value >= 0xF8) {
                emitShort(value, 0, 0, 0, timeStamp);
            } else if (inSysex) {
                if (value < 0x80) {
                    appendSysex(b);
                } else {
                    if (value == 0xF7) appendSysex(b);
                    emitSysex(timeStamp);
                    if (value != 0xF7) startStatus(value, timeStamp);
                }
            } else if (value >= 0x80) {
                startStatus(value, timeStamp);
            } else if (status != 0) {
                data[have++] = b;
                if (have == needed) {
                    statusWithoutData = false;
                    emitShort(status, needed, data[0], data[1], timeStamp);
                    have = 0;
                    // System common messages allow no running status.
                    if (status >= 0xF0) status = 0;
                }
            }
            // else: a data byte with no status to belong to is dropped
        }
    }

    private void startStatus(int value, long timeStamp) {
        have = 0;
        statusWithoutData = false;
        if (value == 0xF0) {
            status = 0;
            inSysex = true;
            sysexLength = 0;
            appendSysex((byte) 0xF0);
            return;
        }
        if (value < 0xF0) {
            status = value;
            int kind = value & 0xF0;
            needed = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
            statusWithoutData = true;
            return;
        }
        status = 0;
        switch (value) {
            case 0xF1:
            case 0xF3:
                status = value;
                needed = 1;
                statusWithoutData = true;
                break;
            case 0xF2:
                status = value;
                needed = 2;
                statusWithoutData = true;
                break;
            case 0xF6:
                emitShort(value, 0, 0, 0, timeStamp);
                break;
            default:
                // 0xF4, 0xF5 (undefined) and a 0xF7 outside a SysEx: nothing to deliver
                break;
        }
    }

    private void appendSysex(byte b) {
        if (sysexLength == sysex.length) sysex = Arrays.copyOf(sysex, sysex.length * 2);
        sysex[sysexLength++] = b;
    }

    private void emitSysex(long timeStamp) {
        inSysex = false;
        try {
            output.message(new SysexMessage(Arrays.copyOf(sysex, sysexLength), sysexLength), timeStamp);
        } catch (InvalidMidiDataException cannotHappen) {
            throw new AssertionError(cannotHappen);
        }
        sysexLength = 0;
        if (sysex.length > 64 * 1024) sysex = new byte[256];
    }

    private void emitShort(int statusByte, int dataLength, int data1, int data2, long timeStamp) {
        try {
            ShortMessage message = dataLength == 0 ? new ShortMessage(statusByte)
                    : new ShortMessage(statusByte, data1, dataLength == 2 ? data2 : 0);
            output.message(message, timeStamp);
        } catch (InvalidMidiDataException cannotHappen) {
            throw new AssertionError(cannotHappen);
        }
    }
}
