package tessmidi.jack;

import java.util.concurrent.TimeUnit;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;

/**
 * Runs in a JVM of its own against the tests' JACK server: starts a JACK program (jack_midiseq)
 * again and again, each time opens and closes the input device of its port, which is a new
 * source every time, then opens "Bus 1". Prints "opened N" and "bus opened"; exits 0 when all
 * went well. Arguments: TIMES.
 */
public final class RestartedSources {
    private RestartedSources() {}

    public static void main(String[] args) throws Exception {
        int times = Integer.parseInt(args[0]);
        int opened = 0;
        for (int i = 0; i < times; i++) {
            Process program = startProgram();
            try {
                MidiDevice device = awaitSource("Restarted:out", true, program);
                // A JACK client that opens while the server is busy sometimes fails to join and
                // ends: it is started again, twice at most.
                for (int attempt = 0; device == null && !program.isAlive() && attempt < 2; attempt++) {
                    program = startProgram();
                    device = awaitSource("Restarted:out", true, program);
                }
                if (device == null) {
                    System.out.println("round " + i + ": the program's port did not appear");
                    break;
                }
                device.open();
                device.close();
                opened++;
            } finally {
                program.destroy();
                if (!program.waitFor(20, TimeUnit.SECONDS)) program.destroyForcibly();
            }
            awaitSource("Restarted:out", false, null);
        }
        System.out.println("opened " + opened);
        MidiDevice bus = awaitSource("Bus 1", true, null);
        bus.open();
        bus.close();
        System.out.println("bus opened");
    }

    private static Process startProgram() throws Exception {
        return new ProcessBuilder("jack_midiseq", "Restarted", "48000", "0", "60", "100")
                .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                .redirectError(ProcessBuilder.Redirect.DISCARD)
                .start();
    }

    /**
     * The input device of that name once it is listed, or null once it is gone (or after a while,
     * or once {@code program}, when given, has ended without it).
     */
    private static MidiDevice awaitSource(String name, boolean present, Process program) throws Exception {
        long deadline = System.currentTimeMillis() + 20_000;
        do {
            MidiDevice found = null;
            for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
                if (!info.getName().equals(name)) continue;
                MidiDevice device;
                try {
                    device = MidiSystem.getMidiDevice(info);
                } catch (IllegalArgumentException goneSinceListed) {
                    continue;  // the program quit between the listing and now
                }
                if (device.getMaxTransmitters() != 0) found = device;
            }
            if ((found != null) == present) return found;
            if (program != null && !program.isAlive()) return null;
            Thread.sleep(20);
        } while (System.currentTimeMillis() < deadline);
        return null;
    }
}
