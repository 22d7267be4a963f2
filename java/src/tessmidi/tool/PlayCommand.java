package tessmidi.tool;

import java.io.Console;
import java.io.EOFException;
import java.io.File;
import java.io.IOException;
import javax.sound.midi.InvalidMidiDataException;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Sequence;

/**
 * The command {@code play FILE.mid NAME}. It plays a standard MIDI file in real time to the output
 * NAME. However it ends (the song's end, a failure, Ctrl-C or another signal that lets the JVM shut
 * down), the notes still sounding get their note-off and every channel used an All Notes Off.
 * Progress goes on one line that is rewritten while standard output is a terminal, and as plain
 * lines otherwise.
 */
final class PlayCommand {
    /** How often, in seconds of the song, a progress line is written when output is not a terminal. */
    private static final long LINE_EVERY_MICROS = 10_000_000;

    private PlayCommand() {}

    static int run(String[] args) throws Exception {
        if (args.length != 2) throw new UsageException("play takes a file and a device name: play FILE.mid NAME");
        File file = new File(args[0]);
        String deviceName = args[1];
        Sequence sequence = read(file);
        MidiDevice device = Devices.output(deviceName);
        CommandFailure.open(device, deviceName);
        SoundingNotes notes;
        try {
            notes = new SoundingNotes(device.getReceiver());
        } catch (MidiUnavailableException | RuntimeException e) {
            device.close();
            throw new CommandFailure("cannot send to \"" + deviceName + "\": " + CommandFailure.reason(e));
        }
        boolean terminal = outputIsATerminal();
        String title = "playing " + file.getName() + " to \"" + deviceName + "\"";
        Runnable stop = () -> {
            notes.silence();
            device.close();
        };
        Thread onShutdown = new Thread(() -> {
            if (notes.isSilenced()) return;
            stop.run();
            System.out.println((terminal ? "\n" : "") + "stopped; notes silenced on \"" + deviceName + "\"");
        }, "tessmidi play stop");
        Runtime.getRuntime().addShutdownHook(onShutdown);
        try {
            SequencePlayer.play(sequence, notes, 1.0f, terminal ? terminalProgress(title) : lineProgress(title));
            if (terminal) Output.println("");
            Output.println(String.format(
                    "played %s to \"%s\": %.1f s", file.getName(), deviceName, sequence.getMicrosecondLength() / 1e6));
        } catch (MidiUnavailableException e) {
            throw new CommandFailure("cannot play " + file + ": no sequencer (" + CommandFailure.reason(e) + ")");
        } catch (InvalidMidiDataException e) {
            throw new CommandFailure("cannot play " + file + ": " + CommandFailure.reason(e));
        } finally {
            stop.run();
            try {
                Runtime.getRuntime().removeShutdownHook(onShutdown);
            } catch (IllegalStateException alreadyShuttingDown) {
                // The hook runs or has run, and it finds the notes silenced.
            }
        }
        return 0;
    }

    /** Up to Java 21 a console exists only on a terminal; later ones say so through isTerminal(). */
    static boolean outputIsATerminal() {
        Console console = System.console();
        if (console == null) return false;
        try {
            return (Boolean) Console.class.getMethod("isTerminal").invoke(console);
        } catch (ReflectiveOperationException | RuntimeException beforeJava22) {
            return true;
        }
    }

    private static SequencePlayer.Progress terminalProgress(String title) {
        return (at, length) -> Output.print(String.format("\r%s: %6.1f s of %.1f s", title, at / 1e6, length / 1e6));
    }

    private static SequencePlayer.Progress lineProgress(String title) {
        long[] nextLine = {0};
        return (at, length) -> {
            Output.check();  // a reader that went away ends the song now, not at its next line
            if (at < nextLine[0] || at >= length) return;
            Output.println(String.format("%s: %.1f s of %.1f s", title, at / 1e6, length / 1e6));
            nextLine[0] = (at / LINE_EVERY_MICROS + 1) * LINE_EVERY_MICROS;
        };
    }

    static Sequence read(File file) throws CommandFailure {
        String why = null;
        if (!file.exists()) why = "no such file";
        else if (file.isDirectory()) why = "it is a folder";
        else if (!file.canRead()) why = "permission denied";
        else if (file.length() == 0) why = "the file is empty";
        if (why != null) throw new CommandFailure("cannot read " + file + ": " + why);
        try {
            return MidiSystem.getSequence(file);
        } catch (EOFException e) {
            throw new CommandFailure(file + " is not a standard MIDI file: it ends too early");
        } catch (IOException e) {
            throw new CommandFailure("cannot read " + file + ": " + CommandFailure.reason(e));
        } catch (InvalidMidiDataException e) {
            throw new CommandFailure(file + " is not a standard MIDI file");
        }
    }
}
