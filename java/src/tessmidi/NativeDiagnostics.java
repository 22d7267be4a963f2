package tessmidi;

import java.nio.charset.StandardCharsets;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;
import java.util.concurrent.locks.ReentrantLock;
import java.util.logging.Level;

/**
 * Hands the native layer's diagnostic lines ("tessmidi jack: ...", "tessmidi alsa: ...") to the
 * logger "tessmidi", at WARNING, INFO or FINE as the layer rates them, so that a logging
 * configuration silences, raises or redirects them like the rest of this provider's messages.
 *
 * <p>The layer reports on its own threads, some of which the JVM knows nothing of and which may
 * still run while the process exits. So they never call into Java. Each line goes into a bounded
 * native queue, where a reporter never waits; lines that find it full are counted, and that count
 * is logged. One daemon thread, "tessmidi diagnostics", waits in the library for lines and logs
 * them. The wait has a timeout so that the thread looks at the logger's level now and then.
 *
 * <p>When the JVM shuts down (see {@link AtExit}), the library writes every line still queued to
 * standard error, and later lines go there directly, as without a JVM. Lines that the logger had
 * been set to discard are left out. This is needed because the logging system closes its handlers
 * then, so lines handed to it might vanish. The thread then leaves the library for good, because
 * a JVM waits at its end for threads that are inside native code, up to a third of a second. A
 * handler that throws costs only the one line.
 *
 * <p>A listing of devices logs what the layer queued before it returns ({@link #flush}), so that
 * the lines that say why a backend stepped aside (no ALSA sequencer device, no JACK server) come
 * before the list they explain, not at some moment after it.
 */
final class NativeDiagnostics implements Runnable {
    /** The wait for a line is longer than a second, so that an idle thread wakes less often than once a second. */
    private static final int WAIT_MILLIS = 2000;
    private static final Level[] LEVELS = {Level.WARNING, Level.INFO, Level.FINE};
    /** How long the JVM's end waits at most for the thread to leave the library. */
    private static final long EXIT_WAIT_NANOS = 200_000_000L;
    /** How long a flush waits for a line that the diagnostics thread is logging. */
    private static final long FLUSH_WAIT_MILLIS = 200;

    static {
        NativeLibrary.load();
    }

    private static boolean started;
    private static volatile NativeDiagnostics connected;

    /** The most detailed severity the logger takes, as last seen, or -1 for none. */
    private volatile int mostDetailedLogged;
    /** Set once the JVM shuts down, which makes the thread leave. */
    private volatile boolean ending;
    /** Whether the thread is inside the library's wait now. */
    private volatile boolean waitingInNative;
    /**
     * Held while a line is taken and handed on. Thus the layer's queue has one reader at a time, and
     * a flush that finds the queue empty knows that every line taken before has been logged.
     */
    private final ReentrantLock handing = new ReentrantLock();

    NativeDiagnostics() {}

    /** Connects the layer to the logger, once per JVM. Later calls do nothing. */
    static synchronized void start() {
        if (started) return;
        started = true;
        NativeDiagnostics diagnostics = new NativeDiagnostics();
        diagnostics.mostDetailedLogged = mostDetailedLogged();
        AtExit.install();
        if (!diagnostics.nConnect()) return;
        Thread drainer = new Thread(diagnostics, "tessmidi diagnostics");
        drainer.setDaemon(true);
        drainer.start();
        connected = diagnostics;
        AtExit.diagnosticsStarted(diagnostics);
    }

    /**
     * Logs, on the caller's thread, every line that the layer has queued, and returns once the lines
     * taken before it are logged too (waiting at most a moment for one that a handler holds up).
     */
    static void flush() {
        NativeDiagnostics diagnostics = connected;
        if (diagnostics == null) return;
        try {
            if (!diagnostics.handing.tryLock(FLUSH_WAIT_MILLIS, TimeUnit.MILLISECONDS)) return;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return;
        }
        try {
            while (!diagnostics.ending && diagnostics.logNext()) {
                // This repeats until the queue is empty.
            }
        } finally {
            diagnostics.handing.unlock();
        }
    }

    @Override
    public void run() {
        while (!ending) {
            try {
                boolean ready;
                waitingInNative = true;
                try {
                    ready = !ending && nAwaitLine(WAIT_MILLIS);
                } finally {
                    waitingInNative = false;
                }
                if (ready) {
                    handing.lock();
                    try {
                        if (!ending) logNext();
                    } finally {
                        handing.unlock();
                    }
                }
                mostDetailedLogged = mostDetailedLogged();
            } catch (Throwable failure) {
                // An OutOfMemoryError for a line's array costs that line, and nothing ends this thread.
            }
        }
    }

    /**
     * Sends the queued lines, and later ones, to standard error when the JVM shuts down, and makes
     * the thread leave the library. It returns once the thread is out of the library, or after a
     * bound if the thread does not come out.
     */
    void disconnect() {
        ending = true;
        // A line being handed on goes first, so that the lines keep their order. A handler that
        // blocks holds up the JVM's end for a bounded time only.
        boolean held = false;
        try {
            held = handing.tryLock(EXIT_WAIT_NANOS, TimeUnit.NANOSECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        try {
            nDisconnect(mostDetailedLogged);
        } finally {
            if (held) handing.unlock();
        }
        long deadline = System.nanoTime() + EXIT_WAIT_NANOS;
        while (waitingInNative && System.nanoTime() < deadline) LockSupport.parkNanos(50_000);
    }

    /** Logs the oldest line and says whether there was one. */
    private boolean logNext() {
        byte[] line = nTakeLine();
        if (line == null) return false;
        int severity = Math.max(0, Math.min(line[0], LEVELS.length - 1));
        Warnings.log(LEVELS[severity], new String(line, 1, line.length - 1, StandardCharsets.UTF_8));
        return true;
    }

    private static int mostDetailedLogged() {
        for (int severity = LEVELS.length - 1; severity >= 0; severity--) {
            if (Warnings.isLoggable(LEVELS[severity])) return severity;
        }
        return -1;
    }

    /** Sends the layer's lines to the queue. It returns false where the library has no layer of its own. */
    native boolean nConnect();

    /** Waits up to jTimeoutMillis for a line, and returns true when one can be taken. */
    native boolean nAwaitLine(int jTimeoutMillis);

    /**
     * Takes the oldest line, or returns null if there is none. The first byte is its severity (0
     * warning, 1 info, 2 detail), and its text follows.
     */
    native byte[] nTakeLine();

    /** Sends lines to standard error again, those up to jMostDetailed; -1 sends none. */
    native void nDisconnect(int jMostDetailed);
}
