package tessmidi;

/**
 * What this provider does when the JVM shuts down, in one shutdown hook and in this order. First
 * the native read callback stops storing input, because nobody will take it any more, and input
 * that filled the queues now would only be reported as lost, line after line. Then the native
 * layer's queued lines go to standard error, and the thread that logged them leaves native code,
 * as does the thread of a {@link DeviceWatcher}; otherwise the JVM would wait for them. Last, the
 * warnings that the input thread queued go to standard error.
 *
 * <p>{@code Runtime.halt} runs no shutdown hook. The library then writes its queued lines to
 * standard error at the process's exit, only warnings unless the logger's level was seen to take
 * more. The input thread's queued warnings are lost.
 */
final class AtExit {
    private static boolean installed;  // guarded by AtExit.class
    private static NativeDiagnostics diagnostics;  // guarded by AtExit.class
    private static volatile boolean ending;

    private AtExit() {}

    /** Installs the hook once per JVM. Later calls do nothing. */
    static synchronized void install() {
        if (installed) return;
        installed = true;
        try {
            Runtime.getRuntime().addShutdownHook(new Thread(AtExit::run, "tessmidi at exit"));
        } catch (IllegalStateException alreadyEnding) {
            // Nothing more arrives for a JVM that shuts down already.
        }
    }

    static synchronized void diagnosticsStarted(NativeDiagnostics started) {
        diagnostics = started;
    }

    /** Whether the JVM shuts down. Threads of ours that wait in native code leave when it does. */
    static boolean ending() {
        return ending;
    }

    private static void run() {
        ending = true;
        try {
            new MidiExtension().nJvmEnding();
        } catch (Throwable notLoaded) {
            // Without the library there is no input either.
        }
        NativeDiagnostics current;
        synchronized (AtExit.class) {
            current = diagnostics;
        }
        if (current != null) current.disconnect();
        Warnings.atExit();
    }
}
