package tessmidi.jack;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.Arrays;
import java.util.ServiceLoader;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.spi.MidiDeviceProvider;

/**
 * Runs in a JVM of its own: finds the endpoint named by its argument, prints "listed", waits for
 * a line on standard input (the test stops the endpoint's JACK client meanwhile), waits until the
 * endpoint is no longer listed, and prints what the provider then says of its Info.
 */
public final class VanishingEndpoint {
    private VanishingEndpoint() {}

    public static void main(String[] args) throws Exception {
        MidiDeviceProvider provider = null;
        for (MidiDeviceProvider candidate : ServiceLoader.load(MidiDeviceProvider.class)) {
            if (candidate.getClass().getName().equals("tessmidi.MMidiDeviceProvider")) provider = candidate;
        }
        MidiDevice.Info info = null;
        for (MidiDevice.Info candidate : provider.getDeviceInfo()) {
            if (candidate.getName().equals(args[0])) info = candidate;
        }
        if (info == null) {
            System.out.println("not listed: " + args[0]);
            System.exit(1);
        }
        MidiDevice device = provider.getDevice(info);
        System.out.println("listed, supported: " + provider.isDeviceSupported(info));
        new BufferedReader(new InputStreamReader(System.in)).readLine();
        long deadline = System.currentTimeMillis() + JackWorld.WAIT_MILLIS;
        while (Arrays.asList(MidiSystem.getMidiDeviceInfo()).contains(info) && System.currentTimeMillis() < deadline) {
            Thread.sleep(20);
        }
        System.out.println("gone, supported: " + provider.isDeviceSupported(info));
        try {
            provider.getDevice(info);
            System.out.println("getDevice gave a device");
        } catch (IllegalArgumentException e) {
            System.out.println("getDevice: " + e.getMessage());
        }
        System.out.println("device kept its Info: " + (device.getDeviceInfo() == info));
        System.exit(0);
    }
}
