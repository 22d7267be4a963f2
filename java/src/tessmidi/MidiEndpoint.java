package tessmidi;

/** Reads string properties ("name", "manufacturer", ...) of MIDI objects. */
class MidiEndpoint {
    static {
        NativeLibrary.load();
    }

    native String nGetStringProperty(long jEndpointRef, String jPropertyIdent, String jDefaultValue);
}
