package tessmidi;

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
final class SourceDevice extends EndpointDevice implements InputOwner {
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
        boolean implicit = openImplicitlyIfMidiSystemAsks("getTransmitter");
        InputTransmitter transmitter =
                new InputTransmitter(this, transmitters, implicit ? this::implicitUserClosed : null);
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
     * receiver of each transmitter, each receiver's failures its own.
     */
    @Override
    public void deliver(MidiMessage message, long takenAtNanos) {
        long timeStamp = microsecondsAt(takenAtNanos);
        if (timeStamp < 0) return;  // closed
        InputTransmitter.deliver(
                transmitters, message, timeStamp, "input device \"" + getDeviceInfo().getName() + "\"");
    }
}
