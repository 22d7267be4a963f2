package tessmidi.jack;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.HashSet;
import java.util.Set;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.Synthesizer;
import tessmidi.DeviceWatcher;

/**
 * Runs in a JVM of its own as a thru, a monitor or a recorder does: it opens every MIDI input
 * there is and every one that {@link DeviceWatcher} announces later, and forwards all they give
 * to the output device called DESTINATION. It prints "opened NAME (DESCRIPTION)" for each input
 * and "ready" once the first are open; a line "note N" on standard input sends a note-on of key N
 * to the destination itself, "list" prints "listed NAME (DESCRIPTION)" for every device that
 * MidiSystem lists, then "listed". Ends at the end of its input.
 *
 * <p>Argument: DESTINATION
 */
public final class ForwardingChild {
    private ForwardingChild() {}

    private static final Set<MidiDevice.Info> opened = new HashSet<>();
    private static Receiver destination;

    public static void main(String[] args) throws Exception {
        MidiDevice output = ChildDevices.destination(args[0]);
        output.open();
        destination = output.getReceiver();
        DeviceWatcher.addListener(new DeviceWatcher.Listener() {
            @Override
            public void deviceAdded(MidiDevice.Info info) {
                forward(info);
            }

            @Override
            public void deviceRemoved(MidiDevice.Info info) {}
        });
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) forward(info);
        System.out.println("ready");
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null;) {
            if (line.startsWith("note ")) {
                destination.send(
                        new ShortMessage(ShortMessage.NOTE_ON, 0, Integer.parseInt(line.substring(5)), 100), -1);
                System.out.println("sent");
            } else if (line.equals("list")) {
                for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo())
                    System.out.println("listed " + info.getName() + " (" + info.getDescription() + ")");
                System.out.println("listed");
            }
        }
    }

    private static synchronized void forward(MidiDevice.Info info) {
        if (!opened.add(info)) return;
        try {
            MidiDevice device = MidiSystem.getMidiDevice(info);
            if (device instanceof Synthesizer || device.getMaxTransmitters() == 0) return;
            if (device instanceof javax.sound.midi.Sequencer) return;
            device.open();
            device.getTransmitter().setReceiver(new Receiver() {
                @Override
                public void send(MidiMessage message, long timeStamp) {
                    destination.send(message, -1);
                }

                @Override
                public void close() {}
            });
            System.out.println("opened " + info.getName() + " (" + info.getDescription() + ")");
        } catch (Exception e) {
            System.out.println("cannot open " + info.getName() + ": " + e);
        }
    }
}
