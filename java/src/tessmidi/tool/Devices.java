package tessmidi.tool;

import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiUnavailableException;
import tessmidi.MidiDevices;

/** Finds devices by name or description, as MidiSystem lists them. */
final class Devices {
    private Devices() {}

    /** The device called {@code name} that MIDI comes out of (a MIDI input). */
    static MidiDevice input(String name) throws MidiUnavailableException, UsageException {
        try {
            return MidiDevices.findInput(name);
        } catch (IllegalArgumentException e) {
            throw new UsageException(e.getMessage() + " (see: java -jar tessmidi.jar list)");
        }
    }

    /** The device called {@code name} that takes MIDI (a MIDI output or a synthesizer). */
    static MidiDevice output(String name) throws MidiUnavailableException, UsageException {
        try {
            return MidiDevices.findOutput(name);
        } catch (IllegalArgumentException e) {
            throw new UsageException(e.getMessage() + " (see: java -jar tessmidi.jar list)");
        }
    }
}
