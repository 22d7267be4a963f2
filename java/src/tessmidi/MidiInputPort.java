package tessmidi;

/** Connects sources to an input port. */
class MidiInputPort {
    static {
        NativeLibrary.load();
    }

    native void nPortConnectSource(long jMidiPortRef, long jSourceEndpointRef);
}
