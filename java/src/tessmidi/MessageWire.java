package tessmidi;

import javax.sound.midi.MetaMessage;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.SysexMessage;

/**
 * The way out for the bytes of outgoing messages. Each call of a wire is one native call. A short
 * message goes whole; a long one (a SysEx, or anything longer than a short message) goes in pieces
 * of at most {@link #LONG_MESSAGE_LIMIT} bytes.
 */
interface MessageWire {
    /** The most bytes that one short or long message native sends. */
    int SHORT_MESSAGE_LIMIT = 32;
    int LONG_MESSAGE_LIMIT = 33_000;

    void sendShort(byte[] bytes, int length);

    void sendLong(byte[] bytes, int length);

    /**
     * Sends bytes as a long message does, due at a host time (nanoseconds); a wire that cannot
     * schedule sends them now.
     */
    default void sendLongAt(byte[] bytes, int length, long hostNanos) {
        sendLong(bytes, length);
    }

    /**
     * Sends the message's bytes. A MetaMessage sends nothing, because it is data of a MIDI file and
     * not meant for the wire. A 0xF7 continuation sends only the bytes after its 0xF7, as MIDI files
     * mean them. The calls for one message are made under {@code lock}, so that nothing sent under
     * the same lock lands between the pieces of one SysEx.
     *
     * @throws IllegalArgumentException if the message claims more bytes than it holds
     */
    static void send(MidiMessage message, Object lock, MessageWire wire) {
        send(message, lock, wire, 0);
    }

    /** The same, due at a host time in nanoseconds; 0 means now. */
    static void send(MidiMessage message, Object lock, MessageWire wire, long hostNanos) {
        if (message instanceof MetaMessage) return;
        byte[] bytes = message.getMessage();
        int length = message.getLength();
        if (length > bytes.length) {
            throw new IllegalArgumentException("tessmidi: the message claims " + length + " bytes but holds "
                    + bytes.length + "; nothing was sent");
        }
        if (message instanceof SysexMessage && message.getStatus() == SysexMessage.SPECIAL_SYSTEM_EXCLUSIVE) {
            // A continuation or an escape. Its 0xF7 only marks the kind of message, so the wire
            // gets the bytes after it.
            bytes = ((SysexMessage) message).getData();
            length = bytes.length;
        }
        if (length <= 0) return;
        synchronized (lock) {
            if (hostNanos > 0) {
                byte[] piece = length <= LONG_MESSAGE_LIMIT ? bytes : new byte[LONG_MESSAGE_LIMIT];
                for (int offset = 0; offset < length; offset += LONG_MESSAGE_LIMIT) {
                    int pieceLength = Math.min(LONG_MESSAGE_LIMIT, length - offset);
                    if (piece != bytes) System.arraycopy(bytes, offset, piece, 0, pieceLength);
                    wire.sendLongAt(piece, pieceLength, hostNanos);
                }
            } else if (!(message instanceof SysexMessage) && length <= SHORT_MESSAGE_LIMIT) {
                wire.sendShort(bytes, length);
            } else if (length <= LONG_MESSAGE_LIMIT) {
                wire.sendLong(bytes, length);
            } else {
                byte[] piece = new byte[LONG_MESSAGE_LIMIT];
                for (int offset = 0; offset < length; offset += LONG_MESSAGE_LIMIT) {
                    int pieceLength = Math.min(LONG_MESSAGE_LIMIT, length - offset);
                    System.arraycopy(bytes, offset, piece, 0, pieceLength);
                    wire.sendLong(piece, pieceLength);
                }
            }
        }
    }
}
