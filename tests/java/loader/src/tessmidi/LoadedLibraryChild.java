package tessmidi;

import java.nio.file.Files;
import java.nio.file.Paths;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;

/**
 * Run in a child JVM by LibraryChoiceTest: lists the devices as any program does (which loads the
 * library), then prints which file of the library the process mapped, and whether the bus is
 * listed.
 */
public final class LoadedLibraryChild {
    private LoadedLibraryChild() {}

    public static void main(String[] args) throws Exception {
        boolean bus = false;
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) bus |= info.getName().equals("Bus 1");
        for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
            if (line.contains("VelkorMidiJNILib")) {
                System.out.println("library: " + line.substring(line.indexOf('/')));
                break;
            }
        }
        System.out.println("bus: " + bus);
    }
}
