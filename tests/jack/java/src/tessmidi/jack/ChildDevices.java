package tessmidi.jack;

import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;

/** How the child programs of these tests find the device they are told of, by its name. */
final class ChildDevices {
    private ChildDevices() {}

    /** The output device of that name (the last listed, should there be several). */
    static MidiDevice destination(String name) throws Exception {
        return find(name, true);
    }

    /** The input device of that name (the last listed, should there be several). */
    static MidiDevice source(String name) throws Exception {
        return find(name, false);
    }

    private static MidiDevice find(String name, boolean output) throws Exception {
        MidiDevice found = null;
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            if (!info.getName().equals(name)) continue;
            MidiDevice device = MidiSystem.getMidiDevice(info);
            if ((output ? device.getMaxReceivers() : device.getMaxTransmitters()) != 0) found = device;
        }
        if (found == null) throw new AssertionError("no " + (output ? "destination " : "source ") + name);
        return found;
    }
}
