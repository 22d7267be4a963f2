package tessmidi.tool;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.regex.Pattern;
import javax.sound.midi.MidiDevice;
import tessmidi.DeviceWatcher;

/**
 * The command-line tool in tessmidi.jar, {@code java -jar tessmidi.jar COMMAND [ARGUMENTS]}. It
 * finds every device through MidiSystem, like any other Java program, so it shows exactly what
 * applications see. The commands are listed in the {@linkplain tessmidi.tool package's
 * documentation}; {@code help COMMAND} or {@code COMMAND --help} prints one's usage and never
 * carries it out.
 *
 * <p>The tool lists the built-in bus "Bus 1", which a program with the jar on its class path sees
 * only when it asks for it. The tool sets {@code tessmidi.bus=true} unless the command line set
 * that property.
 *
 * <p>Wrong arguments, an unknown device, a file that cannot be read or a device that fails end the
 * command with one line on standard error, and with exit status 2 for wrong usage or 1 for
 * anything else. The line for an unknown device gives the closest names ("did you mean ...").
 * A standard output that takes nothing more (a pipe whose reader has gone, a closed descriptor, a
 * full disk) ends the command too, with exit status 1 and no line at all for a reader that went
 * away.
 *
 * <pre>{@code
 * java -jar tessmidi.jar list
 * java -jar tessmidi.jar send "Midi Through Port-0" 90 3C 64
 * int status = Tool.run(new String[] {"list"}); // the same from Java; 0 when it went well
 * }</pre>
 */
public final class Tool {
    private static final String JAR = "java -jar tessmidi.jar";
    private static final String BUS_PROPERTY = "tessmidi.bus";
    /** The layer's lines that say why a system's devices are missing, like "tessmidi alsa: no ... ports: ...". */
    private static final Pattern STEPPED_ASIDE = Pattern.compile("^tessmidi [a-z]+: no [A-Za-z ]+ ports: .*");

    /** One command, with how it is called, a summary for the list of commands, and what it does. */
    private static final class Command {
        final String name;
        final String[] usages;
        final String summary;
        final String description;
        final Body body;

        Command(String name, String[] usages, String summary, String description, Body body) {
            this.name = name;
            this.usages = usages;
            this.summary = summary;
            this.description = description;
            this.body = body;
        }
    }

    private interface Body {
        int run(String[] args) throws Exception;
    }

    private static final Map<String, Command> COMMANDS = new LinkedHashMap<>();

    private static void command(String name, String[] usages, String summary, String description, Body body) {
        COMMANDS.put(name, new Command(name, usages, summary, description, body));
    }

    static {
        command("list", new String[] {"list"}, "every MIDI device, and why a system's devices are missing",
                "Lists every MIDI device that Java programs see, in or out, with its name, vendor and "
                        + "description. Under the list it says why a system's devices are missing: no ALSA "
                        + "sequencer, no JACK server, a library that is not installed.",
                ListCommand::run);
        command("watch", new String[] {"watch"}, "devices as they come and go",
                "Prints the devices of tessmidi present, then each one that appears or disappears, as it "
                        + "happens, with the local time, until interrupted (Ctrl-C).",
                WatchCommand::run);
        command("monitor", new String[] {"monitor NAME", "monitor --virtual NAME"},
                "every message that arrives from an input, decoded",
                "Prints every message that arrives from the MIDI input NAME, decoded (note-on ch 1 C4 vel "
                        + "100), with its time in seconds, until interrupted (Ctrl-C). With --virtual it first "
                        + "makes a virtual destination called NAME, which other programs connect to, and says "
                        + "where they see it.",
                MonitorCommand::run);
        command("record", new String[] {"record NAME FILE.mid [--seconds N]"},
                "what arrives from an input, into a standard MIDI file",
                "Records what arrives from the MIDI input NAME into the standard MIDI file FILE.mid, each "
                        + "event at the time it came (one track, 480 ticks a quarter note at 120 beats a "
                        + "minute), until interrupted (Ctrl-C) or for N seconds. Channel messages and SysEx are "
                        + "recorded; clock, active sensing and the other system messages are counted and left "
                        + "out.",
                RecordCommand::run);
        command("send", new String[] {"send NAME HEX..."}, "bytes to an output",
                "Sends bytes written in hex (90 3C 64, or 903C64) to the MIDI output NAME: one message or "
                        + "more, running status and SysEx included, ending with a complete message.",
                SendCommand::run);
        command("thru", new String[] {"thru IN OUT"}, "everything from an input on to an output",
                "Passes every message from the MIDI input IN on to the MIDI output OUT as it comes, until "
                        + "interrupted (Ctrl-C); then says how many it passed.",
                ThruCommand::run);
        command("play", new String[] {"play FILE.mid NAME"}, "a standard MIDI file to an output",
                "Plays a standard MIDI file in real time to the MIDI output NAME, saying where it is. "
                        + "However it ends (the song's end, Ctrl-C), the notes still sounding get their "
                        + "note-off.",
                PlayCommand::run);
        command("demo", new String[] {"demo [--tempo FACTOR] [FILE.mid...]"},
                "songs through the bus \"Bus 1\", checked message by message",
                "Plays MIDI files through the built-in bus \"Bus 1\" with the JDK's Sequencer (by default "
                        + "the three shortest songs of Debian's openttd-openmsx, at 4 x tempo), saying what it "
                        + "plays as it plays, reads everything back and compares it message by message; then "
                        + "prints events sent, received and mismatched, and the latency.",
                DemoCommand::run);
        command("help", new String[] {"help [COMMAND]"}, "the commands, or what one does",
                "Lists the commands, or says what one does. COMMAND --help says the same.", Tool::help);
        command("--version", new String[] {"--version"}, "the jar's version and its native code's",
                "Prints the jar's version and its native code's.", Tool::printVersion);
    }

    /** One line for a command line that is wrong as a whole. */
    static final String USAGE = "usage: " + JAR + " COMMAND [ARGUMENTS], COMMAND one of "
            + String.join(", ", COMMANDS.keySet()) + " (" + JAR + " help COMMAND says more)";

    /** The provider's warning that its library cannot be loaded, as the tool prints it. */
    private static volatile String libraryWarning;
    /** The layer's lines that say why a system's devices are missing, for {@code list}. */
    private static final List<String> missingDevices = Collections.synchronizedList(new ArrayList<String>());
    /**
     * The JDK's preferences logger, held so that the level set on it stays, because the logging
     * framework keeps loggers only weakly.
     */
    private static final Logger PREFERENCES_LOG = Logger.getLogger("java.util.prefs");

    private Tool() {}

    /**
     * Runs one command.
     *
     * @param args the command ({@code list}, {@code watch}, {@code monitor}, {@code record},
     *     {@code send}, {@code thru}, {@code play}, {@code demo}, {@code help}, {@code --version})
     *     and its arguments
     * @return the exit status, which is 0 when done, 1 when failed and 2 for wrong arguments
     */
    public static int run(String[] args) {
        if (System.getProperty(BUS_PROPERTY) == null) System.setProperty(BUS_PROPERTY, "true");
        warningsOnOneLine();
        int status = runCommand(args);
        // A library that did not load explains a failure at the end of its line (see fail). After
        // a command that did its work, it still deserves a line of its own.
        if (status == 0 && libraryWarning != null && !(args.length > 0 && args[0].equals("--version"))) {
            System.err.println(libraryWarning);
        }
        return status;
    }

    /**
     * Runs one command as the process's own, as the tool's main class does. A standard output that
     * fails ends it, saying why ({@link Output}).
     *
     * @param args as for {@link #run}
     * @return the exit status, as for {@link #run}
     */
    public static int runAsTheProcess(String[] args) {
        Output.install();
        return run(args);
    }

    private static int runCommand(String[] args) {
        if (args.length == 0) return fail(2, USAGE);
        if (args[0].equals("--help") || args[0].equals("-h")) args = new String[] {"help"};
        Command command = COMMANDS.get(args[0]);
        if (command == null) {
            return fail(2,
                    "unknown command \"" + args[0] + "\"" + Suggestions.didYouMean(args[0], COMMANDS.keySet()) + " ("
                            + JAR + " help lists the commands)");
        }
        String[] rest = Arrays.copyOfRange(args, 1, args.length);
        try {
            // Asked for help, a command only says what it does, so monitor --virtual --help makes no port.
            List<String> given = Arrays.asList(rest);
            if (!command.name.equals("help") && (given.contains("--help") || given.contains("-h"))) {
                return help(new String[] {command.name});
            }
            int status = command.body.run(rest);
            Output.check();
            return status;
        } catch (Output.Closed e) {
            if (e.readerGone) return 1;
            return fail(1, "cannot write to standard output: " + e.getMessage());
        } catch (UsageException e) {
            return fail(2, e.getMessage());
        } catch (CommandFailure e) {
            return fail(1, e.getMessage());
        } catch (Exception | LinkageError e) {
            return fail(1, args[0] + " failed: " + CommandFailure.reason(e));
        }
    }

    /** Runs {@code help [COMMAND]}, which lists the commands, or prints one command's usage and what it does. */
    private static int help(String[] args) throws UsageException {
        if (args.length > 1) throw new UsageException("help takes one command at most: help [COMMAND]");
        if (args.length == 1) {
            Command command = COMMANDS.get(args[0].equals("--help") || args[0].equals("-h") ? "help" : args[0]);
            if (command == null) {
                throw new UsageException("no command called \"" + args[0] + "\""
                        + Suggestions.didYouMean(args[0], COMMANDS.keySet()) + " (" + JAR + " help lists them)");
            }
            for (int i = 0; i < command.usages.length; i++) {
                Output.println((i == 0 ? "usage: " : "       ") + JAR + " " + command.usages[i]);
            }
            Output.println("");
            for (String line : wrap(command.description, 78)) Output.println(line);
            if (Arrays.asList(command.usages).toString().contains("NAME") || command.name.equals("thru")) {
                Output.println("");
                for (String line : wrap("A device is named by its name or its description, as list shows them; a "
                                     + "name that matches none gets the closest ones.",
                             78)) {
                    Output.println(line);
                }
            }
            return 0;
        }
        Output.println("usage: " + JAR + " COMMAND [ARGUMENTS]");
        Output.println("");
        int width = 0;
        for (Command command : COMMANDS.values()) {
            for (String usage : command.usages) width = Math.max(width, usage.length());
        }
        for (Command command : COMMANDS.values()) {
            for (int i = 0; i < command.usages.length; i++) {
                String summary = i == 0 ? command.summary : "";
                Output.println(("  " + pad(command.usages[i], width) + "  " + summary).replaceAll("\\s+$", ""));
            }
        }
        Output.println("");
        Output.println(JAR + " help COMMAND, or COMMAND --help, says what a command does.");
        return 0;
    }

    private static int printVersion(String[] args) throws UsageException {
        if (args.length != 0) throw new UsageException("--version takes no arguments");
        Output.println("tessmidi " + version());
        return 0;
    }

    private static String pad(String text, int width) {
        StringBuilder padded = new StringBuilder(text);
        while (padded.length() < width) padded.append(' ');
        return padded.toString();
    }

    private static List<String> wrap(String text, int width) {
        List<String> lines = new ArrayList<>();
        StringBuilder line = new StringBuilder();
        for (String word : text.split(" ")) {
            if (line.length() > 0 && line.length() + 1 + word.length() > width) {
                lines.add(line.toString());
                line.setLength(0);
            }
            if (line.length() > 0) line.append(' ');
            line.append(word);
        }
        if (line.length() > 0) lines.add(line.toString());
        return lines;
    }

    /**
     * The text "VERSION, native code VERSION". It gives the release as the jar's manifest names it
     * (Implementation-Version), and the native code's as every device of the provider reports it.
     */
    static String version() {
        Package ours = Tool.class.getPackage();
        String jar = ours != null ? ours.getImplementationVersion() : null;
        String nativeCode = null;
        for (MidiDevice.Info info : DeviceWatcher.devices()) nativeCode = info.getVersion();
        if (nativeCode == null) {
            nativeCode = libraryWarning != null ? "not loaded (" + libraryWarning.substring("tessmidi: ".length()) + ")"
                                                : "unknown (no device listed)";
        }
        return (jar != null ? jar : "(unknown: not run from tessmidi.jar)") + ", native code " + nativeCode;
    }

    /**
     * The layer's lines that say why a system's devices are missing ("tessmidi alsa: no ALSA
     * sequencer ports: there is no /dev/snd/seq ..."), as logged so far. A listing logs them before
     * it returns, so after one they are all here.
     */
    static List<String> missingDevices() {
        synchronized (missingDevices) {
            return new ArrayList<>(missingDevices);
        }
    }

    /**
     * Prints the provider's log lines (its warnings, the native layer's diagnostics) as one line
     * each, like the tool's own, unless a logging configuration was given. The warning that the
     * library cannot be loaded is kept for the line that ends the command. The lines that say why a
     * system's devices are missing are kept for {@code list}, which prints them under its list.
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
        // The logging system holds loggers weakly. Unheld, this one and its handler would go at the
        // next garbage collection, and the provider's lines would come in the JDK's two-line format.
        configuredLogger = logger;
    }

    private static Logger configuredLogger;

    private static final class OneLine extends Handler {
        @Override
        public void publish(LogRecord record) {
            String message = record.getMessage();
            if (message == null || message.trim().isEmpty()) return;
            String text = CommandFailure.reason(new Exception(message));
            // The layer's lines name their backend already, as in "tessmidi jack: ...".
            String line = text.startsWith("tessmidi ") ? text : "tessmidi: " + text;
            if (message.contains("cannot load the native library")) libraryWarning = line;
            else if (STEPPED_ASIDE.matcher(line).matches()) missingDevices.add(line);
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
