package tessmidi.provider;

import java.util.concurrent.atomic.AtomicInteger;
import javax.sound.midi.MidiSystem;
import tessmidi.support.LoggedWarnings;

/**
 * Lists the MIDI devices COUNT times, a little over a second apart (the JACK backend asks for a
 * server again at most once a second), with the default logging configuration; prints how many
 * lines saying why a system's devices are missing had been logged when the first listing returned.
 */
public final class ListingChild {
    private ListingChild() {}

    public static void main(String[] args) throws Exception {
        AtomicInteger reasons = new AtomicInteger();
        LoggedWarnings.onEach(record -> {
            if (record.getMessage() != null && record.getMessage().matches("tessmidi [a-z]+: no .* ports: .*")) {
                reasons.incrementAndGet();
            }
        });
        MidiSystem.getMidiDeviceInfo();
        System.out.println("reasons before the first list returned: " + reasons.get());
        for (int i = 1; i < Integer.parseInt(args[0]); i++) {
            Thread.sleep(1200);
            MidiSystem.getMidiDeviceInfo();
        }
        System.out.println("reasons in all: " + reasons.get());
    }
}
