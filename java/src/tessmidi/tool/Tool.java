package tessmidi.tool;

import java.util.Arrays;
import java.util.logging.Handler;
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
 */
public final class Tool {
    static final String USAGE = "usage: java -jar tessmidi.jar list | monitor NAME | send NAME HEX... | "
            + "play FILE.mid NAME | demo [--tempo FACTOR] [FILE.mid...] | --version";
    private static final String BUS_PROPERTY = "tessmidi.bus";
    /** The provider's warning when its library cannot be loaded, for --version. */
    private static volatile String libraryWarning;

    private Tool() {}

    /**
     * Runs one command.
     *
     * @param args the command ({@code list}, {@code monitor}, {@code send}, {@code play},
     *     {@code demo}, {@code --version}, {@code help}) and its arguments
     * @return the exit status: 0 done, 1 failed, 2 wrong arguments
     */
    public static int run(String[] args) {
        if (System.getProperty(BUS_PROPERTY) == null) System.setProperty(BUS_PROPERTY, "true");
        warningsOnOneLine();
        if (args.length == 0) return fail(2, USAGE);
        String[] rest = Arrays.copyOfRange(args, 1, args.length);
        try {
            switch (args[0]) {
                case "list":
                    return ListCommand.run(rest);
                case "monitor":
                    return MonitorCommand.run(rest);
                case "send":
                    return SendCommand.run(rest);
                case "play":
                    return PlayCommand.run(rest);
                case "demo":
                    return DemoCommand.run(rest);
                case "--version":
                    if (rest.length != 0) throw new UsageException("--version takes no arguments");
                    System.out.println(version());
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
            return fail(1, CommandFailure.reason(e));
        }
    }

    /**
     * "tessmidi.jar VERSION, native code VERSION": the jar's from its manifest, the native code's
     * as every device of the provider reports it.
     */
    static String version() {
        Package ours = Tool.class.getPackage();
        String jar = ours != null ? ours.getImplementationVersion() : null;
        String nativeCode = null;
        for (MidiDevice.Info info : new MMidiDeviceProvider().getDeviceInfo()) nativeCode = info.getVersion();
        if (nativeCode == null) {
            nativeCode = libraryWarning != null ? "not loaded (" + libraryWarning.replaceFirst("^tessmidi: ", "") + ")"
                    : "unknown (no device listed)";
        }
        return "tessmidi.jar " + (jar != null ? jar : "(version not recorded)") + ", native code " + nativeCode;
    }

    /** The provider's warnings (a library that cannot be loaded) as one line each, like the tool's own. */
    private static void warningsOnOneLine() {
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
            String message = record.getMessage() != null ? record.getMessage() : "";
            if (message.contains("cannot load the native library")) libraryWarning = message;
            System.err.println("tessmidi: " + CommandFailure.reason(new Exception(message)));
        }

        @Override
        public void flush() {}

        @Override
        public void close() {}
    }

    private static int fail(int status, String line) {
        System.err.println("tessmidi: " + line.replaceFirst("^tessmidi: ", ""));
        return status;
    }
}
