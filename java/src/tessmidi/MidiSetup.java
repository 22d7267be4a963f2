package tessmidi;

/** Counts and looks up the MIDI sources and destinations of the system. */
class MidiSetup {
    static {
        NativeLibrary.load();
    }

    native int nGetNumberOfSources();

    native int nGetNumberOfDestinations();

    native long nGetSource(int jIndex);

    native long nGetDestination(int jIndex);
}
