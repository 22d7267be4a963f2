package tessmidi;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Sequencer;
import javax.sound.midi.Synthesizer;

/**
 * Finds a device the way users name it. That is by its name ({@code "Bus 1"}, or a JACK port's
 * pretty name such as {@code "Drum Machine Out"}) or by its description (for a JACK port its full
 * name {@code client:port}, which JACK's own tools show). Every device that {@code MidiSystem}
 * lists takes part, the JDK's synthesizer too.
 *
 * <p>The device comes as {@code MidiSystem.getMidiDevice} gives it. It is closed, unless this
 * program has opened it already, since each endpoint has one device object, shared by the whole
 * program. Open it before use, and close it when done:
 *
 * <pre>{@code
 * MidiDevice synth = MidiDevices.findOutput("midi-monitor:input");
 * synth.open();
 * synth.getReceiver().send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100), -1);
 * synth.close(); // what was sent goes out first
 *
 * MidiDevice keyboard = MidiDevices.findInput("Sequencer:out");
 * keyboard.open();
 * keyboard.getTransmitter().setReceiver(receiver); // receiver.send is called on the input thread
 * }</pre>
 */
public final class MidiDevices {
    private MidiDevices() {}

    /**
     * The MIDI input called {@code name}, which is a port that MIDI comes out of and so has
     * transmitters.
     *
     * <p>The device is closed unless this program opened it before. Call {@link MidiDevice#open()}
     * first, then {@code getTransmitter().setReceiver(...)}. A transmitter of a closed device
     * delivers nothing, and says nothing about it.
     *
     * @param name the device's name or its description
     * @return the one device of that name, closed unless already open
     * @throws IllegalArgumentException if there is none, or more than one (the message lists them)
     * @throws MidiUnavailableException if MidiSystem cannot give a listed device
     */
    public static MidiDevice findInput(String name) throws MidiUnavailableException {
        return find(name, true);
    }

    /**
     * The MIDI output or synthesizer called {@code name}, which is a device that takes MIDI and so
     * has receivers.
     *
     * <p>The device is closed unless this program opened it before. Call {@link MidiDevice#open()}
     * first, then {@code getReceiver().send(...)}. Sending to a receiver of a closed device of ours
     * throws {@link IllegalStateException} ("... is closed").
     *
     * @param name the device's name or its description
     * @return the one device of that name, closed unless already open
     * @throws IllegalArgumentException if there is none, or more than one (the message lists them)
     * @throws MidiUnavailableException if MidiSystem cannot give a listed device
     */
    public static MidiDevice findOutput(String name) throws MidiUnavailableException {
        return find(name, false);
    }

    private static MidiDevice find(String name, boolean input) throws MidiUnavailableException {
        if (name == null) throw new NullPointerException("name");
        List<MidiDevice> byName = new ArrayList<>();
        List<MidiDevice> byDescription = new ArrayList<>();
        Map<MidiDevice, Integer> positions = new HashMap<>();
        MidiDevice.Info[] infos = MidiSystem.getMidiDeviceInfo();
        for (int position = 0; position < infos.length; position++) {
            MidiDevice.Info info = infos[position];
            boolean named = info.getName().equals(name);
            if (!named && !info.getDescription().equals(name)) continue;
            MidiDevice device = MidiSystem.getMidiDevice(info);
            if (device instanceof Sequencer) continue;
            boolean fits = input ? !(device instanceof Synthesizer) && device.getMaxTransmitters() != 0
                                 : device.getMaxReceivers() != 0;
            if (fits) (named ? byName : byDescription).add(device);
            positions.put(device, position);
        }
        // A name wins over a description, because "Bus 1" is a name, and a JACK port's description
        // may happen to read like another device's name.
        List<MidiDevice> found = byName.isEmpty() ? byDescription : byName;
        String kind = input ? "MIDI input" : "MIDI output";
        if (found.isEmpty()) throw new IllegalArgumentException("no " + kind + " called \"" + name + "\"");
        if (found.size() > 1) {
            StringBuilder candidates = new StringBuilder();
            for (MidiDevice device : found) {
                if (candidates.length() > 0) candidates.append("; ");
                candidates.append(describe(device, positions.get(device)));
            }
            throw new IllegalArgumentException(
                    found.size() + " " + kind + "s are called \"" + name + "\": " + candidates);
        }
        return found.get(0);
    }

    /**
     * Says what tells one candidate from another. That is the kind of port (a source or destination
     * of another program, or this program's virtual one), its client and full port name, where a
     * virtual one is published, and its place in {@code MidiSystem.getMidiDeviceInfo()}, which
     * always differs.
     */
    private static String describe(MidiDevice device, int position) {
        MidiDevice.Info info = device.getDeviceInfo();
        StringBuilder text = new StringBuilder("\"").append(info.getName()).append("\" (");
        if (info instanceof EndpointInfo) {
            EndpointInfo endpoint = (EndpointInfo) info;
            String direction = endpoint.direction == EndpointInfo.Direction.SOURCE ? "source" : "destination";
            MidiEndpoint natives = new MidiEndpoint();
            String model = natives.nGetStringProperty(endpoint.endpointRef, "model", null);
            String published = natives.nGetStringProperty(endpoint.endpointRef, "tessmidiPublishedNames", null);
            if (model == null && info.getVendor().isEmpty()) {
                text.append("virtual ").append(direction).append(" of this program");
                if (published != null && !published.isEmpty())
                    text.append(", published as ").append(published.replace("\n", " and "));
            } else {
                text.append(direction);
                if (!info.getVendor().isEmpty()) text.append(", client \"").append(info.getVendor()).append('"');
                if (model != null) text.append(", port \"").append(model).append('"');
            }
        } else {
            text.append(info.getVendor()).append(", ").append(info.getDescription());
        }
        return text.append(", device ").append(position + 1).append(" of MidiSystem's list)").toString();
    }
}
