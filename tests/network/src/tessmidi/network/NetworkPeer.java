package tessmidi.network;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.TimeUnit;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.SysexMessage;
import tessmidi.MidiDevices;

/**
 * One side of the test across two machines: a Java program that sends a numbered stream to a JACK
 * port, or one that receives it from a JACK port and checks that every message came, whole, once
 * and in order. Both sides build the same stream, so the receiver knows what to expect.
 *
 * <pre>
 *   send PORT COUNT              sends the stream of COUNT messages at 500 a second
 *   receive PORT COUNT READY     writes READY once it listens; exits 0 when the stream came whole,
 *                                2 when messages are missing but what came is whole and in order,
 *                                1 otherwise
 * </pre>
 */
public final class NetworkPeer {
    /** Two milliseconds apart: the rate at which same-cycle neighbours were seen to swap. */
    private static final long SPACING_NANOS = 2_000_000;
    /** SysEx lengths in the stream; the gateway carries SysEx of up to 990 bytes only. */
    private static final int[] SYSEX_LENGTHS = {6, 128, 512};
    private static final long PATIENCE_SECONDS = 60;

    private NetworkPeer() {}

    public static void main(String[] args) throws Exception {
        String port = args[1];
        int count = Integer.parseInt(args[2]);
        List<byte[]> stream = stream(count);
        if (args[0].equals("send")) send(port, stream);
        else System.exit(receive(port, stream, Path.of(args[3])));
    }

    /** Control changes that count from 0 (controller and value carry the index), with a SysEx every 100th. */
    static List<byte[]> stream(int count) {
        List<byte[]> stream = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            if (i % 100 == 99) {
                byte[] sysex = new byte[SYSEX_LENGTHS[(i / 100) % SYSEX_LENGTHS.length]];
                sysex[0] = (byte) 0xF0;
                for (int b = 1; b < sysex.length - 1; b++) sysex[b] = (byte) ((i + b) & 0x7F);
                sysex[sysex.length - 1] = (byte) 0xF7;
                stream.add(sysex);
            } else {
                stream.add(new byte[] {(byte) 0xB0, (byte) ((i >> 7) & 0x7F), (byte) (i & 0x7F)});
            }
        }
        return stream;
    }

    private static void send(String port, List<byte[]> stream) throws Exception {
        MidiDevice device = MidiDevices.findOutput(port);
        device.open();
        Receiver receiver = device.getReceiver();
        long next = System.nanoTime();
        for (byte[] bytes : stream) {
            MidiMessage message = bytes[0] == (byte) 0xF0 ? new SysexMessage(bytes, bytes.length)
                                                          : new ShortMessage(bytes[0] & 0xFF, bytes[1], bytes[2]);
            receiver.send(message, -1);
            next += SPACING_NANOS;
            long wait = next - System.nanoTime();
            if (wait > 0) TimeUnit.NANOSECONDS.sleep(wait);
        }
        // Closing drains what is still on its way to the port.
        device.close();
        System.out.println("sent " + stream.size() + " messages to " + port);
    }

    private static int receive(String port, List<byte[]> expected, Path ready) throws Exception {
        BlockingQueue<byte[]> arrived = new ArrayBlockingQueue<>(expected.size() * 2);
        MidiDevice device = MidiDevices.findInput(port);
        device.open();
        device.getTransmitter().setReceiver(new Receiver() {
            @Override
            public void send(MidiMessage message, long timeStamp) {
                if (!arrived.offer(message.getMessage())) System.err.println("more messages than were sent");
            }

            @Override
            public void close() {}
        });
        Files.writeString(ready, "listening\n");
        List<byte[]> received = new ArrayList<>();
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(PATIENCE_SECONDS);
        while (received.size() < expected.size() && System.nanoTime() < deadline) {
            byte[] message = arrived.poll(100, TimeUnit.MILLISECONDS);
            if (message != null) received.add(message);
        }
        // Anything after the stream is a duplicate.
        byte[] extra;
        while ((extra = arrived.poll(500, TimeUnit.MILLISECONDS)) != null) received.add(extra);
        device.close();
        return report(expected, received);
    }

    private static int report(List<byte[]> expected, List<byte[]> received) {
        int firstDifference = -1;
        for (int i = 0; i < Math.min(expected.size(), received.size()); i++) {
            if (!Arrays.equals(expected.get(i), received.get(i))) {
                firstDifference = i;
                break;
            }
        }
        int outOfOrder = 0;
        for (int i = 1; i < received.size(); i++) {
            if (index(received.get(i)) >= 0 && index(received.get(i)) < index(received.get(i - 1))) outOfOrder++;
        }
        boolean whole = firstDifference < 0 && received.size() == expected.size();
        System.out.println("received " + received.size() + " of " + expected.size() + " messages, " + outOfOrder
                + " out of order" + (firstDifference >= 0 ? ", first difference at " + firstDifference : ""));
        if (whole) return 0;
        return inOrderPartOf(received, expected) ? 2 : 1;
    }

    /** Whether every message that came is one of the stream, whole, in the stream's order. */
    private static boolean inOrderPartOf(List<byte[]> received, List<byte[]> expected) {
        int next = 0;
        for (byte[] message : received) {
            while (next < expected.size() && !Arrays.equals(expected.get(next), message)) next++;
            if (next == expected.size()) return false;
            next++;
        }
        return true;
    }

    /** The index a control change carries, or -1 for a SysEx. */
    private static int index(byte[] message) {
        return message.length == 3 ? (message[1] << 7) | message[2] : -1;
    }
}
