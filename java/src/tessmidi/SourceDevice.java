package tessmidi;

import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;

/**
 * An input device, which is a CoreMIDI source whose MIDI reaches Java. While it is open it owns a
 * port index, and the poller hands every incoming message to the receiver of each of its open
 * transmitters. The message is time-stamped with this device's microsecond position at the moment
 * it arrived. On JACK that moment is the time of its frame, on ALSA the sequencer's real-time
 * stamp, and on the bus the time of the send. Each message of one JACK cycle keeps its own time.
 * (The poller hands messages on later, after the queue, so a time stamp lies a little behind
 * {@link #getMicrosecondPosition()} when the receiver sees it. On JACK it may lie up to one period
 * ahead of it, because a frame's time is the time at which the frame is due, and the messages of a
 * cycle arrive at the cycle's start.)
 */
final class SourceDevice extends DeviceBase implements InputOwner {
    private final EndpointInfo endpoint;
    private InputSlot slot;

    SourceDevice(EndpointInfo endpoint) {
        super(endpoint, "input device", false);
        this.endpoint = endpoint;
    }

    EndpointInfo endpoint() {
        return endpoint;
    }

    @Override
    void openResources() throws MidiUnavailableException {
        Endpoints.requirePresent(endpoint);
        slot = MidiSession.get().attach(this);
    }

    @Override
    void closeResources() {
        MidiSession.get().detach(slot, this);
        slot = null;
    }

    /**
     * Hands the message, which arrived at {@code arrivedAtNanos}, to the receiver of each
     * transmitter. It runs on the poller thread, and a receiver that fails affects no other.
     */
    @Override
    public void deliver(MidiMessage message, long arrivedAtNanos) {
        long timeStamp = microsecondsAt(arrivedAtNanos);
        if (timeStamp < 0) return;  // The device is closed.
        InputTransmitter.deliver(transmitters, message, timeStamp, describe());
    }

    @Override
    public String toString() {
        return endpoint.getName() + " (in)";
    }
}
