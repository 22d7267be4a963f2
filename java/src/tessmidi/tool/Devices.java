package tessmidi.tool;

import java.util.ArrayList;
import java.util.List;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Sequencer;
import javax.sound.midi.Synthesizer;
import tessmidi.MidiDevices;

/**
 * Finds devices by name or description, as MidiSystem lists them. A name that matches none gets
 * the closest names of that direction ("did you mean ...") or, if it names a device of the other
 * direction, says so.
 */
final class Devices {
    private static final String SEE_LIST = " (see: java -jar tessmidi.jar list)";

    private Devices() {}

    /** The device called {@code name} that MIDI comes out of (a MIDI input). */
    static MidiDevice input(String name) throws MidiUnavailableException, UsageException {
        try {
            return MidiDevices.findInput(name);
        } catch (IllegalArgumentException e) {
            throw new UsageException(e.getMessage() + hint(name, true) + SEE_LIST);
        }
    }

    /** The device called {@code name} that takes MIDI (a MIDI output or a synthesizer). */
    static MidiDevice output(String name) throws MidiUnavailableException, UsageException {
        try {
            return MidiDevices.findOutput(name);
        } catch (IllegalArgumentException e) {
            throw new UsageException(e.getMessage() + hint(name, false) + SEE_LIST);
        }
    }

    /** What may have been meant, for a name that matched no device of that direction. */
    private static String hint(String name, boolean input) throws MidiUnavailableException {
        List<String> names = new ArrayList<>();
        List<String> descriptions = new ArrayList<>();
        boolean otherDirection = false;
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            MidiDevice device;
            try {
                device = MidiSystem.getMidiDevice(info);
            } catch (IllegalArgumentException gone) {
                continue;
            }
            if (device instanceof Sequencer) continue;
            boolean named = info.getName().equals(name) || info.getDescription().equals(name);
            if (fits(device, input)) {
                if (named) return "";  // found after all (or more than one): the message says so
                names.add(info.getName());
                descriptions.add(info.getDescription());
            } else if (named && fits(device, !input)) {
                otherDirection = true;
            }
        }
        if (otherDirection) return "; \"" + name + "\" is a MIDI " + (input ? "output" : "input");
        // A name is what a user most likely meant, and a description (a JACK port's full name) comes next.
        List<String> candidates = new ArrayList<>(names);
        candidates.addAll(descriptions);
        return Suggestions.didYouMean(name, candidates);
    }

    private static boolean fits(MidiDevice device, boolean input) {
        return input ? !(device instanceof Synthesizer) && device.getMaxTransmitters() != 0
                     : device.getMaxReceivers() != 0;
    }
}
