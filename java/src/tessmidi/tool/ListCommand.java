package tessmidi.tool;

import java.util.ArrayList;
import java.util.List;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Sequencer;

/**
 * The command {@code list}. It prints every MIDI device, in or out, with its name, vendor and
 * description. Under the list it says why a system's devices are missing ("no JACK ports: no JACK
 * server "default" answered ...").
 */
final class ListCommand {
    private ListCommand() {}

    static int run(String[] args) throws UsageException, MidiUnavailableException {
        if (args.length != 0) throw new UsageException("list takes no arguments");
        List<String[]> rows = new ArrayList<>();
        rows.add(new String[] {"", "NAME", "VENDOR", "DESCRIPTION"});
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            MidiDevice device = MidiSystem.getMidiDevice(info);
            rows.add(new String[] {direction(device), info.getName(), info.getVendor(), info.getDescription()});
        }
        int[] widths = new int[3];
        for (String[] row : rows) {
            for (int i = 0; i < widths.length; i++) widths[i] = Math.max(widths[i], row[i].length());
        }
        for (String[] row : rows) {
            StringBuilder line = new StringBuilder();
            for (int i = 0; i < widths.length; i++) line.append(String.format("%-" + widths[i] + "s  ", row[i]));
            Output.println(line.append(row[3]).toString().replaceAll("\\s+$", ""));
        }
        // Why devices that one might expect are not there, as the backends said while listing.
        List<String> missing = Tool.missingDevices();
        if (!missing.isEmpty()) Output.println("");
        for (String reason : missing) Output.println(reason.replaceFirst("^tessmidi [a-z]+: ", ""));
        return 0;
    }

    private static String direction(MidiDevice device) {
        if (device instanceof Sequencer) return "seq";
        boolean in = device.getMaxTransmitters() != 0;
        boolean out = device.getMaxReceivers() != 0;
        return in && out ? "in/out" : in ? "in" : out ? "out" : "-";
    }
}
