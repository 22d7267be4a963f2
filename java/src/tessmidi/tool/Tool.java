package tessmidi.tool;

import java.util.Arrays;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import javax.sound.midi.MidiDevice;
import tessmidi.MMidiDeviceProvider;

/**
 * The command-line tool in tessmidi.jar. It finds every device through MidiSystem, like any
 * other Java program, so it shows exactly what applications see.
 *
 * <p>The tool lists the built-in bus "Bus 1" (it sets {@code tessmidi.bus=true} unless the
 * command line set that property), which a program with the jar on its class path sees only when
 * it asks for it.
 *
 * <p>Wrong arguments, an unknown device, a file that cannot be read or a device that fails end it
 * with one line on standard error and exit status 2 (usage) or 1 (anything else).
 *
 * <pre>{@code
 * java -jar tessmidi.jar list
 * java -jar tessmidi.jar send "Midi Through Port-0" 90 3C 64
 * int status = Tool.run(new String[] {"list"}); // the same from Java; 0 when it went well
 * }</pre>
 */
public final class Tool {
    static final String USAGE = "usage: java -jar tessmidi.jar list | watch | monitor NAME | "
            + "monitor --virtual NAME | send NAME HEX... | thru IN OUT | play FILE.mid NAME | "
            + "demo [--tempo FACTOR] [FILE.mid...] | --version";
    private static final String BUS_PROPERTY = "tessmidi.bus";
    /** The provider's warning that its library cannot be loaded, as the tool prints it. */
    private static volatile String libraryWarning;
    /**
     * The JDK's preferences logger, held so that the level set on it stays: the logging framework
     * keeps loggers only weakly.
     */
    private static final Logger PREFERENCES_LOG = Logger.getLogger("java.util.prefs");

    private Tool() {}

    /**
     * Runs one command.
     *
     * @param args the command ({@code list}, {@code watch}, {@code monitor}, {@code send},
     *     {@code thru}, {@code play}, {@code demo}, {@code --version}, {@code help}) and its
     *     arguments
     * @return the exit status: 0 done, 1 failed, 2 wrong arguments
     */
    public static int run(String[] args) {
        if (System.getProperty(BUS_PROPERTY) == null) System.setProperty(BUS_PROPERTY, "true");
        warningsOnOneLine();
        int status = runCommand(args);
        // A library that did not load explains a failure at the end of its line (see fail); after
        // a command that did its work it still deserves a line of its own.
        if (status == 0 && libraryWarning != null && !(args.length > 0 && args[0].equals("--version"))) {
            System.err.println(libraryWarning);
        }
        return status;
    }

    private static int runCommand(String[] args) {
        if (args.length == 0) return fail(2, USAGE);
        String[] rest = Arrays.copyOfRange(args, 1, args.length);
        try {
            switch (args[0]) {
                case "list":
                    return ListCommand.run(rest);
                case "watch":
                    return WatchCommand.run(rest);
                case "monitor":
                    return MonitorCommand.run(rest);
                case "thru":
                    return ThruCommand.run(rest);
                case "send":
                    return SendCommand.run(rest);
                case "play":
                    return PlayCommand.run(rest);
                case "demo":
                    return DemoCommand.run(rest);
                case "--version":
                    if (rest.length != 0) throw new UsageException("--version takes no arguments");
                    System.out.println("tessmidi " + version());
                    return 0;
                case "help":
                case "--help":
                case "-h":
                    System.out.println(USAGE);
                    return 0;
                default:
                    return fail(2, "unknown command \"" + args[0] + "\"; " + USAGE);
            }
        } catch (UsageException e) {
            return fail(2, e.getMessage());
        } catch (CommandFailure e) {
            return fail(1, e.getMessage());
        } catch (Exception | LinkageError e) {
            return fail(1, args[0] + " failed: " + CommandFailure.reason(e));
        }
    }

    /**
     * "VERSION, native code VERSION": the release as the jar's manifest names it
     * (Implementation-Version), and the native code's as every device of the provider reports it.
     */
    static String version() {
        Package ours = Tool.class.getPackage();
        String jar = ours != null ? ours.getImplementationVersion() : null;
        String nativeCode = null;
        for (MidiDevice.Info info : new MMidiDeviceProvider().getDeviceInfo()) nativeCode = info.getVersion();
        if (nativeCode == null) {
            nativeCode = libraryWarning != null ? "not loaded (" + libraryWarning.substring("tessmidi: ".length()) + ")"
                                                : "unknown (no device listed)";
        }
        return (jar != null ? jar : "(unknown: not run from tessmidi.jar)") + ", native code " + nativeCode;
    }

    /**
     * The provider's log lines (its warnings, the native layer's diagnostics) as one line each,
     * like the tool's own, unless a logging configuration was given; the warning that the library
     * cannot be loaded is kept for the line that ends the command.
     */
    private static void warningsOnOneLine() {
        if (System.getProperty("java.util.logging.config.file") != null
                || System.getProperty("java.util.logging.config.class") != null) {
            return;
        }
        // The first JVM on a machine to open the software synthesizer makes the JDK create the
        // user's preferences folder and say so at INFO, in two lines; a failing command would then
        // print three. Its warnings still come through.
        PREFERENCES_LOG.setLevel(Level.WARNING);
        Logger logger = Logger.getLogger("tessmidi");
        for (Handler handler : logger.getHandlers()) {
            if (handler instanceof OneLine) return;
        }
        logger.setUseParentHandlers(false);
        logger.addHandler(new OneLine());
    }

    private static final class OneLine extends Handler {
        @Override
        public void publish(LogRecord record) {
            String message = record.getMessage();
            if (message == null || message.trim().isEmpty()) return;
            String text = CommandFailure.reason(new Exception(message));
            // The layer's lines name their backend already: "tessmidi jack: ...".
            String line = text.startsWith("tessmidi ") ? text : "tessmidi: " + text;
            if (message.contains("cannot load the native library")) libraryWarning = line;
            else System.err.println(line);
        }

        @Override
        public void flush() {}

        @Override
        public void close() {}
    }

    private static int fail(int status, String line) {
        String text = "tessmidi: " + line.replaceFirst("^tessmidi: ", "");
        if (libraryWarning != null) text += " (" + libraryWarning.substring("tessmidi: ".length()) + ")";
        System.err.println(text);
        return status;
    }
}
