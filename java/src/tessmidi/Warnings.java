package tessmidi;

import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.atomic.AtomicLong;
import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * The library's warnings, through java.util.logging (logger "tessmidi"). Every record that the
 * Java half logs goes through here, and so do the native layer's lines ({@link
 * NativeDiagnostics}). Each warning is one record of bounded size, with a stack trace included as
 * text, so that a console handler writes it in one piece and it never splits a line of the
 * application's own output.
 *
 * <p>Logging never stops MIDI. A handler is the application's code and may throw or block. What it
 * throws costs the one record it was given, and the input thread never calls it at all. That
 * thread only appends its warnings to a bounded queue, which drops and counts them when it is
 * full, and the thread "tessmidi log" hands them to the logger. Once the JVM is ending, records go to
 * standard error instead, since the logging system closes its handlers then, in a shutdown hook
 * of its own that runs beside ours.
 */
final class Warnings {
    private static final Logger LOG = Logger.getLogger("tessmidi");
    /** Frames of a stack trace that a warning shows. */
    private static final int FRAMES_SHOWN = 24;
    private static final int LONGEST_TEXT = 6000;
    private static final long QUIET_NANOS = 1_000_000_000L;
    /** Warnings of the input thread that wait for the log thread. */
    private static final int MOST_QUEUED = 256;

    private static final ArrayBlockingQueue<String> QUEUED = new ArrayBlockingQueue<>(MOST_QUEUED);
    private static final AtomicLong DROPPED = new AtomicLong();
    /** The thread that must never wait for a handler. Its warnings are queued. */
    private static volatile Thread neverWaits;
    private static boolean logThreadStarted;  // guarded by Warnings.class
    private static volatile boolean handlerFailureTold;
    /** A hook that is never registered. Trying to remove it tells whether the JVM has begun to shut down. */
    private static final Thread PROBE = new Thread(() -> {}, "tessmidi probe");

    private Warnings() {}

    /** Makes the warnings of {@code thread} be queued from now on, and never logged on that thread. */
    static void neverWaitOn(Thread thread) {
        neverWaits = thread;
    }

    static void warn(String text) {
        if (text.length() > LONGEST_TEXT) text = text.substring(0, LONGEST_TEXT) + " ...";
        if (Thread.currentThread() == neverWaits) queue(text);
        else log(Level.WARNING, text);
    }

    /**
     * Hands one record to the logger. Whatever a handler throws costs this record only. While the
     * JVM ends, the text goes to standard error instead, if the logger takes that level.
     */
    static void log(Level level, String text) {
        try {
            if (jvmIsEnding()) {
                if (LOG.isLoggable(level)) System.err.println(text);
                return;
            }
            LOG.log(level, text);
        } catch (Throwable handlerFailed) {
            tellOfHandlerFailure(handlerFailed);
        }
    }

    /** Whether the logger takes records of that level now. A logging configuration may change it. */
    static boolean isLoggable(Level level) {
        return LOG.isLoggable(level);
    }

    /** Whether the JVM runs its shutdown hooks, or has done so. */
    static boolean jvmIsEnding() {
        try {
            Runtime.getRuntime().removeShutdownHook(PROBE);
            return false;
        } catch (IllegalStateException shutdownInProgress) {
            return true;
        } catch (SecurityException notAllowedToAsk) {
            return false;
        }
    }

    /** Writes what the input thread queued to standard error, at the JVM's end. */
    static void atExit() {
        for (String text; (text = QUEUED.poll()) != null;) log(Level.WARNING, text);
        long dropped = DROPPED.getAndSet(0);
        if (dropped > 0) log(Level.WARNING, droppedNote(dropped));
    }

    private static void queue(String text) {
        try {
            if (!LOG.isLoggable(Level.WARNING)) return;
            if (!QUEUED.offer(text)) DROPPED.incrementAndGet();
            startLogThread();
        } catch (Throwable noRoom) {
            // An OutOfMemoryError while queueing costs the warning, not the input.
            DROPPED.incrementAndGet();
        }
    }

    private static synchronized void startLogThread() {
        if (logThreadStarted) return;
        Thread thread = new Thread(Warnings::logQueued, "tessmidi log");
        thread.setDaemon(true);
        thread.start();
        logThreadStarted = true;
    }

    private static void logQueued() {
        for (;;) {
            try {
                String text = QUEUED.take();
                log(Level.WARNING, text);
                long dropped = DROPPED.getAndSet(0);
                if (dropped > 0) log(Level.WARNING, droppedNote(dropped));
            } catch (InterruptedException notForUs) {
                // Nobody else has a reason to stop this thread; it goes on.
            } catch (Throwable failure) {
                // Even an OutOfMemoryError here costs one record, never the thread.
            }
        }
    }

    private static String droppedNote(long dropped) {
        return "tessmidi: " + dropped + " warning" + (dropped == 1 ? "" : "s")
                + " of the input thread were not logged: they came faster than the logging handlers took them";
    }

    private static void tellOfHandlerFailure(Throwable failure) {
        // Once per JVM, as java.util.logging's own ErrorManager does for a handler's failures.
        if (handlerFailureTold) return;
        handlerFailureTold = true;
        try {
            System.err.println("tessmidi: a logging handler threw " + failure
                    + "; the record it was given is lost, and later ones may be too");
        } catch (Throwable ignored) {
            // Nothing can help when standard error fails.
        }
    }

    /**
     * Describes the throwable, its first frames and its causes as lines of text, as far as it lets
     * itself be described, because its methods are the thrower's code.
     */
    static String describe(Throwable thrown) {
        StringBuilder text = new StringBuilder();
        try {
            int frames = 0;
            for (Throwable t = thrown; t != null && frames < FRAMES_SHOWN;
                    t = t.getCause() == t ? null : t.getCause()) {
                text.append(t == thrown ? "" : "\nCaused by: ").append(name(t));
                for (StackTraceElement frame : t.getStackTrace()) {
                    if (frames++ == FRAMES_SHOWN) {
                        text.append("\n\t...");
                        break;
                    }
                    text.append("\n\tat ").append(frame);
                }
            }
        } catch (Throwable failedToDescribe) {
            text.append("\n\t(the rest could not be described: ")
                    .append(failedToDescribe.getClass().getName())
                    .append(')');
        }
        return text.toString();
    }

    /** What the throwable says of itself, or its class if even that throws. */
    private static String name(Throwable t) {
        try {
            return String.valueOf(t);
        } catch (Throwable failedToSay) {
            return t.getClass().getName() + " (whose toString() threw " + failedToSay.getClass().getName() + ")";
        }
    }

    /**
     * Lets at most one warning a second through from one place, and counts the warnings held back
     * meanwhile in the next one. Only one thread at a time may use an instance.
     */
    static final class Limiter {
        private long lastAt;
        private boolean warned;
        private int heldBack;

        void warn(String text) {
            long now = System.nanoTime();
            if (warned && now - lastAt < QUIET_NANOS) {
                heldBack++;
                return;
            }
            warned = true;
            lastAt = now;
            if (heldBack > 0) text += "\n(" + heldBack + " more like it in the last seconds were not logged)";
            heldBack = 0;
            Warnings.warn(text);
        }
    }
}
