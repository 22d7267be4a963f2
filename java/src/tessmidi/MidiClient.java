package tessmidi;

/** A CoreMIDI client and the ports made on it. */
class MidiClient {
    static {
        NativeLibrary.load();
    }

    native long nMIDIClientCreate(String jName);

    native void nMIDIClientDispose(long jClientRef);

    native long nInputPortCreate(long jClientRef, String jPortName, int jPortIndex);

    native long nOutputPortCreate(long jClientRef, String jPortName, int jPortIndex);
}
