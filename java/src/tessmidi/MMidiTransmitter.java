package tessmidi;

/** Polls the input queue of one port index. */
class MMidiTransmitter {
    static {
        NativeLibrary.load();
    }

    native int nGetMidiCount(int jIndex);

    native byte[] nGetMidiData(int jIndex);
}
