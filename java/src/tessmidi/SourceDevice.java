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
        MidiSession.get().detach(slot);
        slot = null;
    }

    /** On the poller thread. */
    void deliver(MidiMessage message, long timeStamp) {
        if (!isOpen()) return;
        Object[] current = transmitters.toArray();
        for (int i = 0; i < current.length; i++) {
            Receiver receiver = ((SourceTransmitter) current[i]).receiver;
            if (receiver == null) continue;
            // Each receiver gets a message of its own: MidiMessage can be changed.
            MidiMessage own = i == current.length - 1 ? message : (MidiMessage) message.clone();
            try {
                receiver.send(own, timeStamp);
            } catch (RuntimeException e) {
                // A failing receiver must not take input away from the others.
                Thread.UncaughtExceptionHandler handler = Thread.getDefaultUncaughtExceptionHandler();
                if (handler != null) handler.uncaughtException(Thread.currentThread(), e);
                else e.printStackTrace();
            }
        }
    }

    private final class SourceTransmitter implements MidiDeviceTransmitter {
        private final boolean openedDevice;
        private volatile boolean closed;
        volatile Receiver receiver;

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
