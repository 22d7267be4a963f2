package tessmidi.support;

import java.util.ArrayList;
import java.util.List;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.Receiver;

/**
 * A receiver that keeps every message it is given, with its time stamp, in the order they came,
 * and lets a test wait for a number of them. Free of JUnit, so that child programs use it too.
 */
public class CollectingReceiver implements Receiver {
    private final List<MidiMessage> messages = new ArrayList<>();
    private final List<Long> timeStamps = new ArrayList<>();

    @Override
    public synchronized void send(MidiMessage message, long timeStamp) {
        messages.add(message);
        timeStamps.add(timeStamp);
        notifyAll();
    }

    @Override
    public void close() {}

    /** Waits until {@code count} messages have come or {@code millis} have passed; returns those that came. */
    public synchronized List<MidiMessage> await(int count, long millis) throws InterruptedException {
        long deadline = System.currentTimeMillis() + millis;
        while (messages.size() < count && System.currentTimeMillis() < deadline) {
            wait(Math.max(1, deadline - System.currentTimeMillis()));
        }
        return new ArrayList<>(messages);
    }

    /** The messages so far. */
    public synchronized List<MidiMessage> messages() {
        return new ArrayList<>(messages);
    }

    /** The time stamps the messages so far came with, in the same order. */
    public synchronized List<Long> timeStamps() {
        return new ArrayList<>(timeStamps);
    }

    /** Forgets the messages so far. */
    public synchronized void clear() {
        messages.clear();
        timeStamps.clear();
    }
}
