package tessmidi;

import javax.sound.midi.MidiDeviceTransmitter;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.Transmitter;

/**
 * An input device: a CoreMIDI source whose MIDI reaches Java. While open it owns a port index,
 * and the poller hands every incoming message to the receiver of each of its open transmitters,
 * time-stamped with this device's microsecond position when the poller took the input from the
 * queue.
 */
final class SourceDevice extends EndpointDevice {
    private InputSlot slot;

    SourceDevice(EndpointInfo info) {
        super(info);
    }

    @Override
    public int getMaxReceivers() {
        return 0;
    }

    @Override
    public int getMaxTransmitters() {
        return -1;
    }

    @Override
    public Receiver getReceiver() throws MidiUnavailableException {
        throw new MidiUnavailableException("tessmidi: \"" + getDeviceInfo().getName()
                + "\" is an input device; it has transmitters, no receivers");
    }

    @Override
    public Transmitter getTransmitter() throws MidiUnavailableException {
        SourceTransmitter transmitter = new SourceTransmitter(openImplicitlyIfMidiSystemAsks("getTransmitter"));
        transmitters.add(transmitter);
        return transmitter;
    }

    @Override
    void openEndpoint() throws MidiUnavailableException {
        slot = MidiSession.get().attach(this);
    }

    @Override
    void closeEndpoint() {
        MidiSession.get().detach(slot, this);
        slot = null;
    }

    /**
     * On the poller thread: the message, taken from the queue at {@code takenAtNanos}, to the
     * receiver of each transmitter. Whatever a receiver throws is its own failure: it is logged,
     * and every other receiver and every later message is served as if nothing had happened.
     */
    void deliver(MidiMessage message, long takenAtNanos) {
        long timeStamp = microsecondsAt(takenAtNanos);
        if (timeStamp < 0) return;  // closed
        Object[] current = transmitters.toArray();
        for (int i = 0; i < current.length; i++) {
            SourceTransmitter transmitter = (SourceTransmitter) current[i];
            Receiver receiver = transmitter.receiver;
            if (receiver == null) continue;
            // Each receiver gets a message of its own: MidiMessage can be changed.
            MidiMessage own = i == current.length - 1 ? message : (MidiMessage) message.clone();
            try {
                receiver.send(own, timeStamp);
            } catch (Throwable failure) {
                transmitter.failures.warn("tessmidi: the receiver " + describe(receiver) + " of the input device \""
                        + getDeviceInfo().getName() + "\" threw " + Warnings.describe(failure));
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

    private final class SourceTransmitter implements MidiDeviceTransmitter {
        private final boolean openedDevice;
        private volatile boolean closed;
        volatile Receiver receiver;
        /** The poller's: how often this receiver's failures are logged. */
        final Warnings.Limiter failures = new Warnings.Limiter();

        SourceTransmitter(boolean openedDevice) {
            this.openedDevice = openedDevice;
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
            if (closed) return;
            closed = true;
            transmitters.remove(this);
            if (openedDevice) implicitUserClosed();
        }

        @Override
        public SourceDevice getMidiDevice() {
            return SourceDevice.this;
        }
    }
}
