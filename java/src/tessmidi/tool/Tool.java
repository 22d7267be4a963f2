package tessmidi.tool;

import java.util.Arrays;

/**
 * The command-line tool in tessmidi.jar. It finds every device through MidiSystem, like any
 * other Java program, so it shows exactly what applications see.
 *
 * <p>Wrong arguments, an unknown device or a file that cannot be read end it with one line on
 * standard error and exit status 2 (usage) or 1 (anything else).
 */
public final class Tool {
    static final String USAGE = "usage: java -jar tessmidi.jar list | monitor NAME | send NAME HEX... | "
            + "play FILE.mid NAME | demo [--tempo FACTOR] [FILE.mid...] | --version";

    private Tool() {}

    /**
     * Runs one command.
     *
     * @param args the command ({@code list}, {@code monitor}, {@code send}, {@code play},
     *     {@code demo}, {@code --version}, {@code help}) and its arguments
     * @return the exit status: 0 done, 1 failed, 2 wrong arguments
     */
    public static int run(String[] args) {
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
        } catch (Exception | LinkageError e) {
            String message = e.getMessage() != null ? e.getMessage() : e.toString();
            return fail(1, message.replace('\n', ' '));
        }
    }

    /** The release, as the jar's manifest names it (Implementation-Version). */
    static String version() {
        String version = Tool.class.getPackage().getImplementationVersion();
        return version != null ? version : "(unknown: not run from tessmidi.jar)";
    }

    private static int fail(int status, String line) {
        System.err.println("tessmidi: " + line.replaceFirst("^tessmidi: ", ""));
        return status;
    }
}
