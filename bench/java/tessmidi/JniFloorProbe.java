package tessmidi;

/** Natives of the benchmarks' own probe library: the JNI floor. */
final class JniFloorProbe {
    private JniFloorProbe() {}

    static void load() {
        System.load(System.getProperty("tessmidi.bench.probe"));
    }

    static native int nNothing();

    static native byte[] nNewFilledArray();

    static native int nReadByRegion(byte[] bytes, int length);

    static native int nReadByElements(byte[] bytes, int length);
}
