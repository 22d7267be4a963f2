package tessmidi.tool;

import java.io.EOFException;
import java.nio.file.AccessDeniedException;
import java.nio.file.NoSuchFileException;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Synthesizer;

/**
 * A command that could not be carried out (exit status 1). Its message is the one line the user
 * sees. It says what failed, naming the file or device, and why, in words of its own rather than a
 * bare message of the JDK.
 */
final class CommandFailure extends Exception {
    private static final long serialVersionUID = 1L;

    CommandFailure(String message) {
        super(message);
    }

    /** Opens a device found under {@code name}, or says in one line why it cannot be opened. */
    static void open(MidiDevice device, String name) throws CommandFailure {
        try {
            device.open();
        } catch (MidiUnavailableException | RuntimeException e) {
            String why = device instanceof Synthesizer
                    ? "the software synthesizer has no audio output to play through (" + reason(e) + ")"
                    : reason(e);
            throw new CommandFailure("cannot open \"" + name + "\": " + why);
        }
    }

    /**
     * Why something failed, for the end of a line. It is the exception's message without our
     * prefix, or, for the exceptions that carry none, what their kind means. It is never "null",
     * and never two lines.
     */
    static String reason(Throwable e) {
        String message = e.getMessage();
        if (message == null || message.trim().isEmpty()) {
            if (e instanceof EOFException) return "the file ends too early";
            if (e instanceof NoSuchFileException) return "no such file";
            if (e instanceof AccessDeniedException) return "permission denied";
            if (e.getCause() != null && e.getCause() != e) return reason(e.getCause());
            return "unexpected " + e.getClass().getSimpleName();
        }
        return message.replaceFirst("^tessmidi: ", "").replaceAll("\\s*\\R\\s*", " ").trim();
    }
}
