package tessmidi.provider;

import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;

/** Run in a child JVM by LibraryLoadingTest with a jar that lacks the native library. */
public final class NoLibraryChild {
    private NoLibraryChild() {}

    public static void main(String[] args) throws Exception {
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) System.out.println("device: " + info.getName());
        System.out.println("synthesizer: " + MidiSystem.getSynthesizer().getDeviceInfo().getName());
        System.out.println("sequencer: " + MidiSystem.getSequencer(false).getDeviceInfo().getName());
    }
}
