package tessmidi;

/** Sends MIDI data through an output port to a destination. */
class MidiOutputPort {
    static {
        NativeLibrary.load();
    }

    native void nSendShortMessage(byte[] jBytes, int jMsgLength, long jOutputPortRef, long jDestination);

    native void nSendLongMessage(byte[] jBytes, int jMsgLength, long jOutputPortRef, long jDestination);
}
