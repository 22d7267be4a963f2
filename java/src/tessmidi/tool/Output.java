package tessmidi.tool;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.FilterOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.io.UnsupportedEncodingException;
import java.nio.charset.Charset;

/**
 * The tool's standard output, and what ends a command when nobody can read it any more. That
 * happens with a pipe whose reader has gone ({@code monitor NAME | head -3}), a closed descriptor
 * ({@code list >&-}) or a full disk ({@code list > /dev/full}). The command then ends with exit
 * status 1 and at most one line on standard error. There is none for a reader that went away, as
 * other programs in a pipe behave, and one that says why for the others.
 *
 * <p>A failed write shows at once. A command that prints only when something happens (watch,
 * monitor) also asks the system a few times a second whether its output still has a reader, so
 * that it ends soon after its reader does even when it has nothing to write.
 */
final class Output {
    private static final long CHECK_MILLIS = 200;
    /** What nStandardOutputState answers. */
    private static final int WORKS = 0;
    private static final int READER_GONE = 1;
    private static final int NOT_OPEN = 2;

    /** The process's own standard output with its failures kept, once {@link #install} made it. */
    private static volatile Recording recording;

    private Output() {}

    /** Standard output cannot be written, so the command ends with status 1. */
    static final class Closed extends RuntimeException {
        private static final long serialVersionUID = 1L;
        /** Whether the reader of a pipe went away, which needs no word. */
        final boolean readerGone;

        Closed(boolean readerGone, String why) {
            super(why);
            this.readerGone = readerGone;
        }
    }

    /**
     * Makes System.out the process's standard output as before, but one that keeps the error of a
     * failed write, so that the line that ends the command can say why. It is for the tool's own
     * JVM only ({@link tessmidi.Main}), and a program that runs {@link Tool#run} keeps its
     * System.out.
     */
    static void install() {
        Recording stream = new Recording(new FileOutputStream(FileDescriptor.out));
        try {
            System.setOut(new PrintStream(stream, true, encoding()));
            recording = stream;
        } catch (UnsupportedEncodingException e) {
            // The JVM's own name for its encoding cannot be unknown; if it is, System.out stays as it is.
        }
    }

    /** The encoding the JVM gave System.out, which is stdout.encoding from Java 18 and the default before. */
    private static String encoding() {
        String name = System.getProperty("stdout.encoding");
        if (name == null) name = System.getProperty("sun.stdout.encoding");
        return name != null ? name : Charset.defaultCharset().name();
    }

    /** Prints a line, or throws {@link Closed} if standard output takes it no more. */
    static void println(String line) {
        System.out.println(line);
        check();
    }

    /** Prints text without a newline (a progress line that is rewritten) and shows it at once. */
    static void print(String text) {
        System.out.print(text);
        System.out.flush();
        check();
    }

    /**
     * Prints a line from a receiver or a listener, which must not throw. A failure shows in the next
     * {@link #check} of the command's own thread.
     */
    static void printQuietly(String line) {
        System.out.println(line);
    }

    /** Throws {@link Closed} if a write to standard output failed, or nobody can read it. */
    static void check() {
        if (System.out.checkError()) {
            Recording stream = recording;
            IOException failure = stream != null ? stream.failure : null;
            String why = failure != null && failure.getMessage() != null ? failure.getMessage() : "a write failed";
            throw new Closed(why.toLowerCase(java.util.Locale.ROOT).contains("broken pipe"), why);
        }
        if (recording == null) return;  // another program's System.out: only its writes tell
        switch (state()) {
            case READER_GONE:
                throw new Closed(true, "its reader has gone");
            case NOT_OPEN:
                throw new Closed(false, "it is not open");
            default:
        }
    }

    /**
     * Waits until the thread is interrupted (Ctrl-C ends the JVM, which interrupts nothing, so in
     * the tool this waits for the end of the process), until {@code millis} have passed when that
     * is positive, or until standard output can take nothing more, which throws {@link Closed}.
     */
    static void await(long millis) throws InterruptedException {
        long deadline = System.nanoTime() + millis * 1_000_000L;
        for (;;) {
            check();
            long left = millis > 0 ? (deadline - System.nanoTime()) / 1_000_000L : CHECK_MILLIS;
            if (left <= 0) return;
            Thread.sleep(Math.min(left, CHECK_MILLIS));
        }
    }

    private static int state() {
        try {
            return nStandardOutputState();
        } catch (UnsatisfiedLinkError withoutTheLibrary) {
            return -1;  // unknown: a write that fails still ends the command
        }
    }

    /**
     * Returns 0 when it works, 1 when the reader has gone (or the terminal hung up), 2 when it is
     * not open, and -1 when that is unknown.
     */
    private static native int nStandardOutputState();

    /** Passes everything on and keeps the first failure, which PrintStream keeps to itself. */
    private static final class Recording extends FilterOutputStream {
        volatile IOException failure;

        Recording(OutputStream out) {
            super(out);
        }

        @Override
        public void write(byte[] bytes, int offset, int length) throws IOException {
            try {
                out.write(bytes, offset, length);
            } catch (IOException e) {
                if (failure == null) failure = e;
                throw e;
            }
        }

        @Override
        public void write(int b) throws IOException {
            write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void flush() throws IOException {
            try {
                out.flush();
            } catch (IOException e) {
                if (failure == null) failure = e;
                throw e;
            }
        }
    }
}
