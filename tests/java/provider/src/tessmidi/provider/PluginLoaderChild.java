package tessmidi.provider;

import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;
import tessmidi.support.LoggedWarnings;

/**
 * Run in a child JVM by ClassLoaderTest: loads tessmidi.jar (the argument) the way a program's
 * plugin folder does, in a class loader of its own, and makes the provider there. Prints each
 * record of the logger "tessmidi" as "LOGGED MESSAGE" and each device MidiSystem lists as
 * "device: NAME".
 */
public final class PluginLoaderChild {
    private PluginLoaderChild() {}

    public static void main(String[] args) throws Exception {
        LoggedWarnings.onEach(record -> System.out.println("LOGGED " + record.getMessage()));
        URL jar = new File(args[0]).toURI().toURL();
        try (URLClassLoader plugins = new URLClassLoader(new URL[] {jar}, PluginLoaderChild.class.getClassLoader())) {
            // As a plugin host would: it looks into the plugin's jar and makes its classes.
            Object provider =
                    Class.forName("tessmidi.MMidiDeviceProvider", true, plugins).getConstructor().newInstance();
            System.out.println("made: " + provider.getClass().getName());
            for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) System.out.println("device: " + info.getName());
        }
    }
}
