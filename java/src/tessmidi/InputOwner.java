package tessmidi;

import javax.sound.midi.MidiMessage;

/** What the poller hands the messages of a port index to: an input device or a virtual destination. */
interface InputOwner {
    /** On the poller thread: a message that arrived at {@code arrivedAtNanos} (System.nanoTime()). */
    void deliver(MidiMessage message, long arrivedAtNanos);
}
