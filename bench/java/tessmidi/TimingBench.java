package tessmidi;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.locks.LockSupport;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;

/**
 * The timing phase of bench/jack, through our provider's devices; bench/jack/timing.sh runs it
 * beside a C peer that plays at known frames or records the frame of each event.
 *
 * <p>{@code stamps SOURCE COUNT}: takes COUNT messages from the input device SOURCE (or waits 60
 * s), then prints "STAMP MICROSECONDS HEX" for each, with its time stamp.
 *
 * <p>{@code schedule DESTINATION COUNT SPACING-MS AHEAD-MS}: plays COUNT note-ons SPACING-MS
 * apart through the output device DESTINATION, sent with their time stamps in bursts AHEAD-MS
 * ahead. {@code unstamped DESTINATION COUNT SPACING-MS}: the same notes, each sent at its time with
 * no time stamp (-1), the thread waking for it. Both print "sent" once the last is due.
 */
public final class TimingBench {
    private TimingBench() {}

    private static MidiDevice device(String name, boolean input) throws Exception {
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            MidiDevice device = MidiSystem.getMidiDevice(info);
            boolean fits = input ? device.getMaxTransmitters() != 0 : device.getMaxReceivers() != 0;
            if (fits && (info.getName().equals(name) || info.getDescription().equals(name))) return device;
        }
        throw new IllegalArgumentException("no device " + name);
    }

    public static void main(String[] args) throws Exception {
        int count = Integer.parseInt(args[2]);
        switch (args[0]) {
            case "stamps":
                stamps(device(args[1], true), count);
                break;
            case "schedule":
                send(device(args[1], false), count, Integer.parseInt(args[3]), Integer.parseInt(args[4]), true);
                break;
            default:
                send(device(args[1], false), count, Integer.parseInt(args[3]), 0, false);
                break;
        }
    }

    private static void stamps(MidiDevice input, int count) throws Exception {
        List<long[]> got = new ArrayList<>();
        input.open();
        input.getTransmitter().setReceiver(new Receiver() {
            @Override
            public void send(MidiMessage message, long timeStamp) {
                byte[] bytes = message.getMessage();
                long packed = 0;
                for (int i = 0; i < Math.min(3, message.getLength()); i++) packed = packed << 8 | (bytes[i] & 0xFF);
                synchronized (got) {
                    got.add(new long[] {timeStamp, packed});
                    got.notifyAll();
                }
            }

            @Override
            public void close() {}
        });
        System.out.println("ready");
        System.out.flush();
        long deadline = System.currentTimeMillis() + 60_000;
        synchronized (got) {
            while (got.size() < count && System.currentTimeMillis() < deadline) got.wait(100);
            for (long[] stamp : got) System.out.printf("STAMP %d %06x%n", stamp[0], stamp[1]);
        }
        input.close();
    }

    private static void send(MidiDevice output, int count, int spacingMillis, int aheadMillis, boolean stamped)
            throws Exception {
        output.open();
        Receiver receiver = output.getReceiver();
        System.out.println("ready");
        System.out.flush();
        long first = output.getMicrosecondPosition() + 500_000 + 2L * aheadMillis * 1000;
        long spacing = spacingMillis * 1000L;
        for (int sent = 0; sent < count;) {
            if (stamped) {
                long horizon = output.getMicrosecondPosition() + aheadMillis * 1000L;
                while (sent < count && first + sent * spacing <= horizon) {
                    receiver.send(note(sent), first + sent * spacing);
                    sent++;
                }
                Thread.sleep(Math.max(1, aheadMillis / 2));
            } else {
                long due = first + sent * spacing;
                long left;
                while ((left = due - output.getMicrosecondPosition()) > 0) LockSupport.parkNanos(left * 1000);
                receiver.send(note(sent), -1);
                sent++;
            }
        }
        while (output.getMicrosecondPosition() < first + count * spacing + 200_000) Thread.sleep(10);
        System.out.println("sent");
        System.out.flush();
        output.close();
    }

    private static ShortMessage note(int k) throws Exception {
        return new ShortMessage(ShortMessage.NOTE_ON, 0, k % 128, 1 + (k / 128) % 127);
    }
}
