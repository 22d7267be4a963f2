package tessmidi.jack;

import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;

/** How the child programs of these tests find the device they are told of, by its name, and make it live. */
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

    /**
     * Opens the output device of that name and sends a note through a receiver of it, so that our
     * output port is live, then prints "READY": the test may stop the server from then on. Returns
     * the receiver, for what the program sends next.
     */
    static Receiver openLiveAndSayReady(String name) throws Exception {
        MidiDevice output = destination(name);
        output.open();
        Receiver receiver = output.getReceiver();
        receiver.send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100), -1);
        // The send returned at once; our port is made and connected in the next few cycles,
        // which must come before the test stops the server.
        Thread.sleep(500);
        System.out.println("READY");
        System.out.flush();
        return receiver;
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
