package tessmidi;

import java.util.List;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiDeviceTransmitter;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.Receiver;
import javax.sound.midi.Transmitter;

/**
 * A transmitter of a device that MIDI comes out of (an input device or a virtual destination). The
 * class also delivers the poller's messages to the receivers of such transmitters.
 */
final class InputTransmitter implements MidiDeviceTransmitter {
    private final MidiDevice device;
    private final List<Transmitter> transmitters;
    private final Runnable closed;
    private volatile boolean isClosed;
    private volatile Receiver receiver;
    /** How often this receiver's failures are logged. Only the poller uses it. */
    private final Warnings.Limiter failures = new Warnings.Limiter();

    /**
     * One of {@code device}'s {@code transmitters}. It leaves that list when it is closed, and then
     * {@code closed} runs, if given.
     */
    InputTransmitter(MidiDevice device, List<Transmitter> transmitters, Runnable closed) {
        this.device = device;
        this.transmitters = transmitters;
        this.closed = closed;
    }

    @Override
    public void setReceiver(Receiver receiver) {
        this.receiver = receiver;
    }

    @Override
    public Receiver getReceiver() {
        return receiver;
    }

    @Override
    public void close() {
        if (isClosed) return;
        isClosed = true;
        transmitters.remove(this);
        if (closed != null) closed.run();
    }

    @Override
    public MidiDevice getMidiDevice() {
        return device;
    }

    /**
     * Hands the message to the receiver of each of the transmitters, on the poller thread. Whatever
     * a receiver throws is its own failure. It is logged, and every other receiver and every later
     * message is served as if nothing had happened.
     */
    static void deliver(List<Transmitter> transmitters, MidiMessage message, long timeStamp, String device) {
        Object[] current = transmitters.toArray();
        for (int i = 0; i < current.length; i++) {
            InputTransmitter transmitter = (InputTransmitter) current[i];
            Receiver receiver = transmitter.receiver;
            if (receiver == null) continue;
            // Each receiver gets a message of its own, because a MidiMessage can be changed.
            MidiMessage own = i == current.length - 1 ? message : (MidiMessage) message.clone();
            try {
                receiver.send(own, timeStamp);
            } catch (Throwable failure) {
                transmitter.failures.warn("tessmidi: the receiver " + describe(receiver) + " of the " + device
                        + " threw " + Warnings.describe(failure));
            }
        }
    }

    private static String describe(Receiver receiver) {
        try {
            return receiver.getClass().getName() + " (" + receiver + ")";
        } catch (Throwable failure) {
            return receiver.getClass().getName();
        }
    }
}
