package tessmidi;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.atomic.AtomicLong;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;

/**
 * A receiving program whose CPU bench/jack/compare.sh measures from outside, beside RtMidi's:
 * it lists the MIDI devices, opens the input device of that name if it is one of our provider's,
 * counts what its receiver gets, and waits until its standard input ends; then it prints RECEIVED
 * and the count. It names no class of the provider, so that the same program runs without the jar
 * on the class path: the JVM's own baseline.
 *
 * <p>Arguments: {@code [input-name]}; without one (or without the jar) it opens nothing.
 */
public final class ReceiveCpu {
    private ReceiveCpu() {}

    public static void main(String[] args) throws Exception {
        String wanted = args.length > 0 ? args[0] : null;
        AtomicLong received = new AtomicLong();
        MidiDevice opened = null;
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            if (wanted == null || !info.getName().equals(wanted)) continue;
            MidiDevice device = MidiSystem.getMidiDevice(info);
            if (!device.getClass().getName().startsWith("tessmidi.") || device.getMaxTransmitters() == 0) continue;
            device.open();
            device.getTransmitter().setReceiver(new Receiver() {
                @Override
                public void send(MidiMessage message, long timeStamp) {
                    received.lazySet(received.get() + 1);
                }

                @Override
                public void close() {}
            });
            opened = device;
            break;
        }
        if (wanted != null && opened == null) System.out.println("NOT FOUND " + wanted);
        System.out.println("READY");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        while (in.readLine() != null) {
            // until standard input ends
        }
        System.out.println("RECEIVED " + received.get());
        System.out.flush();
        if (opened != null) opened.close();
        System.exit(0);
    }
}
