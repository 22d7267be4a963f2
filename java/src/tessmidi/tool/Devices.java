package tessmidi.tool;

import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Sequencer;
import javax.sound.midi.Synthesizer;

/** Finds devices by name, as MidiSystem lists them. */
final class Devices {
    private Devices() {}

    /** The first device called {@code name} that MIDI comes out of (a MIDI input). */
    static MidiDevice input(String name) throws MidiUnavailableException, UsageException {
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            if (!info.getName().equals(name)) continue;
            MidiDevice device = MidiSystem.getMidiDevice(info);
            if (isPort(device) && device.getMaxTransmitters() != 0) return device;
        }
        throw new UsageException("no MIDI input called \"" + name + "\" (see: java -jar tessmidi.jar list)");
    }

    /** The first device called {@code name} that takes MIDI (a MIDI output or a synthesizer). */
    static MidiDevice output(String name) throws MidiUnavailableException, UsageException {
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            if (!info.getName().equals(name)) continue;
            MidiDevice device = MidiSystem.getMidiDevice(info);
            if (!(device instanceof Sequencer) && device.getMaxReceivers() != 0) return device;
        }
        throw new UsageException("no MIDI output called \"" + name + "\" (see: java -jar tessmidi.jar list)");
    }

    static boolean isPort(MidiDevice device) {
        return !(device instanceof Sequencer) && !(device instanceof Synthesizer);
    }
}
