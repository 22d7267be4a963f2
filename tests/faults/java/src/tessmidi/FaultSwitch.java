package tessmidi;

/** The fault switch of the library's test build (absent from the real one). */
final class FaultSwitch {
    // Sites, in the order of the layer's FaultSite.
    static final int STRING = 0;
    static final int REGION = 1;
    static final int OBJECT = 2;
    static final int COPY = 3;
    static final int ARRAY_NEW = 4;
    static final int LATE_CALLBACK = 5;
    static final int RING = 6;

    static {
        NativeLibrary.load();
    }

    private FaultSwitch() {}

    static native void nFailNext(int site, int count);

    static native long nInjected(int site);

    static native void nReset();

    /** Waits until a thread is held at the site; whether one is. */
    static native boolean nAwaitHeld(int site, int timeoutMillis);

    /** Lets the threads held at the site go on. */
    static native void nRelease(int site);

    /** Reports "tessmidi test: line N of COUNT" for N = 1 to COUNT, as the layer reports its lines. */
    static native void nReport(int severity, int count);
}
