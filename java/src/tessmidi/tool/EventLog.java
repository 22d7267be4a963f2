package tessmidi.tool;

import java.util.Arrays;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.Receiver;

/** A receiver that records each message's bytes and the System.nanoTime() of its arrival. */
final class EventLog implements Receiver {
    private final Receiver next;
    private byte[][] messages = new byte[1024][];
    private long[] nanos = new long[1024];
    private int size;

    /** @param next where each message goes on to after it is recorded, or null */
    EventLog(Receiver next) {
        this.next = next;
    }

    @Override
    public void send(MidiMessage message, long timeStamp) {
        synchronized (this) {
            if (size == messages.length) {
                messages = Arrays.copyOf(messages, size * 2);
                nanos = Arrays.copyOf(nanos, size * 2);
            }
            messages[size] = message.getMessage();
            nanos[size] = System.nanoTime();
            size++;
        }
        if (next != null) next.send(message, timeStamp);
    }

    @Override
    public void close() {}

    synchronized int size() {
        return size;
    }

    synchronized byte[] message(int i) {
        return messages[i];
    }

    synchronized long nanos(int i) {
        return nanos[i];
    }

    synchronized void clear() {
        size = 0;
    }

    /** Waits until at least {@code count} messages are recorded, or until nothing came for {@code quietMillis}. */
    void awaitSize(int count, long quietMillis) throws InterruptedException {
        int seen = size();
        long lastChange = System.nanoTime();
        while (seen < count && System.nanoTime() - lastChange < quietMillis * 1_000_000L) {
            Thread.sleep(5);
            int now = size();
            if (now != seen) {
                seen = now;
                lastChange = System.nanoTime();
            }
        }
    }
}
