package tessmidi.support;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.function.Consumer;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/**
 * What the library logs on its logger "tessmidi" while this collector is on it, as the messages'
 * texts in order. Made with {@link #collect()}; {@link #close()} takes it off the logger again.
 */
public final class LoggedWarnings extends Handler implements AutoCloseable {
    /**
     * The library's logger, held here so that the handlers {@link #onEach} puts on it stay there:
     * the logging system holds its loggers only weakly.
     */
    private static final Logger LIBRARY_LOGGER = Logger.getLogger("tessmidi");

    private final List<String> messages = new CopyOnWriteArrayList<>();
    private final Logger logger = LIBRARY_LOGGER;

    private LoggedWarnings() {
        logger.addHandler(this);
    }

    /** A collector on the library's logger from now on. */
    public static LoggedWarnings collect() {
        return new LoggedWarnings();
    }

    /**
     * Hands every record that the library logs from now on to {@code action}, in the thread that
     * logs it, for the child programs that print or count what they are told. The handler stays
     * on the library's logger for the rest of the program.
     */
    public static void onEach(Consumer<LogRecord> action) {
        LIBRARY_LOGGER.addHandler(new Handler() {
            @Override
            public void publish(LogRecord record) {
                action.accept(record);
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        });
    }

    @Override
    public void publish(LogRecord record) {
        messages.add(record.getMessage());
    }

    /** The texts logged so far. */
    public List<String> messages() {
        return new ArrayList<>(messages);
    }

    /** How many of the texts so far contain {@code part}. */
    public long count(String part) {
        return messages.stream().filter(m -> m.contains(part)).count();
    }

    /** Forgets what was logged so far. */
    public void clear() {
        messages.clear();
    }

    @Override
    public void flush() {}

    @Override
    public void close() {
        logger.removeHandler(this);
    }

    @Override
    public String toString() {
        return messages.toString();
    }
}
