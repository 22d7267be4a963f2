package tessmidi;

/** The javax.sound.midi device provider of this library. */
public class MMidiDeviceProvider {
    static {
        NativeLibrary.load();
    }

    native int nGetNativeCodeVersion();
}
