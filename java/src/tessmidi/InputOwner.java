package tessmidi;

import javax.sound.midi.MidiMessage;

/** What the poller hands the messages of a port index to, which is an input device or a virtual destination. */
interface InputOwner {
    /** Takes a message that arrived at {@code arrivedAtNanos} (System.nanoTime()). It runs on the poller thread. */
    void deliver(MidiMessage message, long arrivedAtNanos);
}
