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
 * <p>It follows the MIDI 1.0 wire rules. Channel messages have running status. A real-time byte
 * (0xF8..0xFF) is a message of its own wherever it appears, even inside a SysEx or between the
 * bytes of another message, and it changes nothing else. Any other status byte ends a SysEx that
 * is still open, which is then delivered as it is, without 0xF7, and it ends a channel message
 * still short of data. System common messages cancel running status. Data bytes with no status to
 * belong to, a stray 0xF7 and the undefined 0xF4 and 0xF5 are dropped.
 *
 * <p>A SysEx is delivered whole or not at all. A SysEx is dropped if it grows beyond {@link
 * #sysexLimit} bytes or beyond what the heap can hold, or if input was lost in it ({@link #lost}).
 * The rest of it is then skipped up to its end, and {@link Output#sysexDropped} says why.
 *
 * <p>The state is brought up to date before each message goes to the output, so an output that
 * throws leaves the assembler sound for the next bytes.
 *
 * <p>The class is not thread-safe. Each byte stream needs an assembler of its own, fed by one
 * thread at a time.
 *
 * <pre>{@code
 * MessageAssembler assembler = new MessageAssembler((message, timeStamp) -> receiver.send(message, timeStamp));
 * assembler.accept(new byte[] {(byte) 0x90, 60}, 0);      // nothing yet, the velocity is missing
 * assembler.accept(new byte[] {100, 62, 100}, 1000);      // note-on 60, then note-on 62 (running status)
 * }</pre>
 */
public final class MessageAssembler {
    /** The default longest SysEx, 64 MiB, which is larger than any real device's dump. */
    public static final int DEFAULT_SYSEX_LIMIT = 64 << 20;

    /**
     * Receives each complete message with the time stamp of the bytes that completed it. A
     * lambda serves when dropped SysEx need not be told of. Otherwise, write:
     *
     * <pre>{@code
     * new MessageAssembler.Output() {
     *     public void message(MidiMessage message, long timeStamp) {
     *         receiver.send(message, timeStamp);
     *     }
     *     public void sysexDropped(String reason) {
     *         log.warning("SysEx dropped: " + reason);
     *     }
     * }
     * }</pre>
     */
    public interface Output {
        /**
         * Takes one message.
         *
         * @param message a ShortMessage (channel, system common or real-time) or a SysexMessage
         * @param timeStamp the time stamp given with the bytes that completed it
         */
        void message(MidiMessage message, long timeStamp);

        /**
         * Tells that a SysEx under way has been dropped. Nothing of it reaches {@link #message}.
         *
         * @param reason why, in words for a log
         */
        default void sysexDropped(String reason) {}
    }

    private static final int SMALL_SYSEX_BUFFER = 256;
    private static final int KEPT_SYSEX_BUFFER = 64 * 1024;

    private final Output output;
    private final int sysexLimit;

    private int status;  // The status of the message being collected or of running status, or 0.
    private int needed;  // How many data bytes the current status takes.
    private final byte[] data = new byte[2];
    private int have;  // How many data bytes have been collected so far.
    private boolean statusWithoutData;  // A status byte came, and its message is not complete yet.

    private boolean inSysex;
    private boolean skippingSysex;  // The SysEx was dropped, and its bytes are skipped to its end.
    private byte[] sysex = new byte[SMALL_SYSEX_BUFFER];
    private int sysexLength;

    /**
     * Makes an assembler with nothing received yet.
     *
     * @param output where complete messages go, on the thread that calls {@link #accept}
     */
    public MessageAssembler(Output output) {
        this(output, DEFAULT_SYSEX_LIMIT);
    }

    /**
     * Makes an assembler with nothing received yet and a limit of its own for SysEx.
     *
     * @param output where complete messages go, on the thread that calls {@link #accept}
     * @param sysexLimit the most bytes (F0 and F7 included) that one SysEx may have
     * @throws IllegalArgumentException if the limit is below 2
     */
    public MessageAssembler(Output output, int sysexLimit) {
        if (sysexLimit < 2) throw new IllegalArgumentException("a SysEx limit below 2 bytes: " + sysexLimit);
        this.output = output;
        this.sysexLimit = sysexLimit;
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
        endSysex();
    }

    /**
     * Tells that input was lost before the next bytes. A SysEx under way is dropped, and so are a
     * message short of data and the running status, since the lost bytes may have changed them.
     */
    public void lost() {
        if (inSysex && !skippingSysex) {
            output.sysexDropped("input was lost in the middle of it, after " + sysexLength + " bytes");
        }
        reset();
    }

    /**
     * Takes the next bytes of the stream. Complete messages go to the output at once.
     *
     * @param bytes the next bytes, in the order they came
     * @param timeStamp the time stamp of these bytes, given to each message they complete
     */
    public void accept(byte[] bytes, long timeStamp) {
        accept(bytes, 0, bytes.length, timeStamp);
    }

    /**
     * Takes the next bytes of the stream from part of an array, as {@link #accept(byte[], long)}.
     *
     * @param bytes holds the next bytes
     * @param from the index of the first of them
     * @param to the index after the last
     * @param timeStamp the time stamp of these bytes, given to each message they complete
     * @throws IndexOutOfBoundsException if the range does not lie within the array
     */
    public void accept(byte[] bytes, int from, int to, long timeStamp) {
        if (from < 0 || to > bytes.length || from > to) {
            throw new IndexOutOfBoundsException("bytes " + from + " to " + to + " of " + bytes.length);
        }
        int i = from;
        while (i < to) {
            if (inSysex) {
                // The bulk of a SysEx is a run of data bytes, which is taken at once.
                int end = i;
                while (end < to && bytes[end] >= 0) end++;
                if (end > i) {
                    appendSysex(bytes, i, end - i);
                    i = end;
                    continue;
                }
            }
            byte b = bytes[i++];
            int value = b & 0xFF;
            if (value >= 0xF8) {
                emitShort(value, 0, 0, 0, timeStamp);
            } else if (inSysex) {
                // A status byte ends the SysEx.
                if (value == 0xF7) appendSysex(bytes, i - 1, 1);
                finishSysex(timeStamp);
                if (value != 0xF7) startStatus(value, timeStamp);
            } else if (value >= 0x80) {
                startStatus(value, timeStamp);
            } else if (status != 0) {
                data[have++] = b;
                if (have == needed) {
                    int complete = status;
                    statusWithoutData = false;
                    have = 0;
                    // System common messages allow no running status.
                    if (status >= 0xF0) status = 0;
                    emitShort(complete, needed, data[0], data[1], timeStamp);
                }
            }
            // Otherwise a data byte with no status to belong to is dropped.
        }
    }

    private void startStatus(int value, long timeStamp) {
        have = 0;
        statusWithoutData = false;
        if (value == 0xF0) {
            status = 0;
            inSysex = true;
            skippingSysex = false;
            sysexLength = 0;
            sysex[sysexLength++] = (byte) 0xF0;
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
                // 0xF4, 0xF5 (undefined) and a 0xF7 outside a SysEx deliver nothing.
                break;
        }
    }

    private void appendSysex(byte[] bytes, int from, int count) {
        if (skippingSysex) return;
        long needed = (long) sysexLength + count;
        if (needed > sysexLimit) {
            dropSysex("it grew beyond the limit of " + sysexLimit + " bytes (property tessmidi.sysexLimit)");
            return;
        }
        if (needed > sysex.length) {
            int capacity = (int) Math.min(sysexLimit, Math.max(needed, 2L * sysex.length));
            try {
                sysex = Arrays.copyOf(sysex, capacity);
            } catch (OutOfMemoryError heapFull) {
                dropSysex("the heap had no room for " + capacity + " bytes");
                return;
            }
        }
        System.arraycopy(bytes, from, sysex, sysexLength, count);
        sysexLength += count;
    }

    private void dropSysex(String reason) {
        int had = sysexLength;
        skippingSysex = true;
        sysexLength = 0;
        sysex = new byte[SMALL_SYSEX_BUFFER];
        output.sysexDropped(reason + ", after " + had + " bytes");
    }

    private void finishSysex(long timeStamp) {
        boolean whole = !skippingSysex;
        SysexMessage message = null;
        if (whole) {
            try {
                message = new SysexMessage(sysex, sysexLength);
            } catch (InvalidMidiDataException cannotHappen) {
                throw new AssertionError(cannotHappen);
            } catch (OutOfMemoryError heapFull) {
                int had = sysexLength;
                endSysex();
                output.sysexDropped("the heap had no room for its " + had + " bytes");
                return;
            }
        }
        endSysex();
        if (message != null) output.message(message, timeStamp);
    }

    private void endSysex() {
        inSysex = false;
        skippingSysex = false;
        sysexLength = 0;
        if (sysex.length > KEPT_SYSEX_BUFFER) sysex = new byte[SMALL_SYSEX_BUFFER];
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
