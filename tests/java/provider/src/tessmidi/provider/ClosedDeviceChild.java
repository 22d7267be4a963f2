package tessmidi.provider;

import java.nio.file.Files;
import java.nio.file.Paths;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;

/**
 * Run in a child JVM by ClosedDeviceTest: keeps the bus busy while an input device is closed,
 * then reopens it. Prints where the native library was loaded from, and what the reopened device
 * received besides the marker it waits for.
 */
public final class ClosedDeviceChild {
    private ClosedDeviceChild() {}

    public static void main(String[] args) throws Exception {
        MidiDevice input = Bus.input();
        MidiDevice output = Bus.output();
        if (Files.exists(Paths.get("/proc/self/maps"))) {
            for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
                if (line.contains("VelkorMidiJNILib")) {
                    System.out.println("library: " + line.substring(line.indexOf('/')));
                    break;
                }
            }
        }
        input.open();
        output.open();
        input.close();

        // Far more entries than a queue holds: sent one by one with gaps, so that each goes to
        // the closed device's queue on its own.
        Receiver toBus = output.getReceiver();
        for (int i = 0; i < 3000; i++) {
            toBus.send(new ShortMessage(ShortMessage.NOTE_ON, 0, i % 128, 1), -1);
            long until = System.nanoTime() + 100_000;
            while (System.nanoTime() < until) Thread.yield();
        }
        Thread.sleep(300);

        Bus.Collector collector = new Bus.Collector();
        input.open();
        input.getTransmitter().setReceiver(collector);
        ShortMessage marker = new ShortMessage(ShortMessage.CONTROL_CHANGE, 15, 119, 119);
        toBus.send(marker, -1);
        int stale = 0;
        boolean markerSeen = false;
        for (MidiMessage message : collector.await(1)) {
            if (java.util.Arrays.equals(message.getMessage(), marker.getMessage())) markerSeen = true;
            else stale++;
        }
        System.out.println("marker: " + markerSeen);
        System.out.println("stale: " + stale);
        input.close();
        output.close();
        System.out.flush();
    }
}
