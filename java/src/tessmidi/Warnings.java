package tessmidi;

import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * The library's warnings, through java.util.logging (logger "tessmidi"). Each warning is one
 * record of bounded size, a stack trace included as text, so that a console handler writes it in
 * one piece and it never splits a line of the application's own output.
 */
final class Warnings {
    private static final Logger LOG = Logger.getLogger("tessmidi");
    /** Frames of a stack trace that a warning shows. */
    private static final int FRAMES_SHOWN = 24;
    private static final int LONGEST_TEXT = 6000;
    private static final long QUIET_NANOS = 1_000_000_000L;

    private Warnings() {}

    static void warn(String text) {
        if (text.length() > LONGEST_TEXT) text = text.substring(0, LONGEST_TEXT) + " ...";
        LOG.log(Level.WARNING, text);
    }

    /** The throwable, its first frames and its causes, as lines of text. */
    static String describe(Throwable thrown) {
        StringBuilder text = new StringBuilder();
        int frames = 0;
        for (Throwable t = thrown; t != null && frames < FRAMES_SHOWN; t = t.getCause() == t ? null : t.getCause()) {
            text.append(t == thrown ? "" : "\nCaused by: ").append(t);
            for (StackTraceElement frame : t.getStackTrace()) {
                if (frames++ == FRAMES_SHOWN) {
                    text.append("\n\t...");
                    break;
                }
                text.append("\n\tat ").append(frame);
            }
        }
        return text.toString();
    }

    /**
     * At most one warning a second from one place; the warnings held back meanwhile are counted in
     * the next one. For one thread at a time.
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
