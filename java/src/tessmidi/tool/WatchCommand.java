package tessmidi.tool;

import java.text.SimpleDateFormat;
import java.util.Date;
import java.util.IdentityHashMap;
import java.util.Map;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.MidiUnavailableException;
import tessmidi.DeviceWatcher;

/**
 * The command {@code watch}. It prints this provider's devices present, then each one that appears
 * or disappears, as it happens, until interrupted. Each gets one line with the local time,
 * "present", "added" or "removed", in/out, and the device's name, vendor and description. It ends,
 * with exit status 1, once nobody reads its output ({@code watch | head -1}), though nothing may
 * come and go meanwhile.
 */
final class WatchCommand {
    private WatchCommand() {}

    static int run(String[] args) throws UsageException, InterruptedException {
        if (args.length != 0) throw new UsageException("watch takes no arguments");
        // A device's direction is known only while it exists, so it is remembered for its removal.
        Map<MidiDevice.Info, String> directions = new IdentityHashMap<>();
        DeviceWatcher.addListener(new DeviceWatcher.Listener() {
            @Override
            public void deviceAdded(MidiDevice.Info info) {
                print("added", info, directions);
            }

            @Override
            public void deviceRemoved(MidiDevice.Info info) {
                print("removed", info, directions);
            }
        });
        for (MidiDevice.Info info : DeviceWatcher.devices()) printPresent(info, directions);
        System.err.println("watching MIDI devices; interrupt (Ctrl-C) to stop");
        Output.await(0);
        return 0;
    }

    /** Prints a present device, unless the watcher told of it already, having heard of it since it began. */
    private static synchronized void printPresent(MidiDevice.Info info, Map<MidiDevice.Info, String> directions) {
        if (!directions.containsKey(info)) print("present", info, directions);
    }

    private static synchronized void print(
            String change, MidiDevice.Info info, Map<MidiDevice.Info, String> directions) {
        String direction = directions.get(info);
        if (direction == null) {
            direction = directionOf(info);
            directions.put(info, direction);
        }
        if (change.equals("removed")) directions.remove(info);
        String time = new SimpleDateFormat("HH:mm:ss.SSS").format(new Date());
        Output.printQuietly(String.format("%s  %-7s  %-3s  %s  (%s, %s)", time, change, direction, info.getName(),
                info.getVendor(), info.getDescription()));
    }

    private static String directionOf(MidiDevice.Info info) {
        try {
            MidiDevice device = MidiSystem.getMidiDevice(info);
            return device.getMaxTransmitters() != 0 ? "in" : "out";
        } catch (MidiUnavailableException | IllegalArgumentException e) {
            return "?";  // gone already
        }
    }
}
