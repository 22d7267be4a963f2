package tessmidi;

import javax.sound.midi.MidiDevice;

/**
 * The Info of one CoreMIDI endpoint. There is exactly one per endpoint for the life of the JVM
 * (MidiDevice.Info compares by identity), made when the endpoint is first listed.
 */
final class EndpointInfo extends MidiDevice.Info {
    /** A source gives MIDI to Java (an input device), and a destination takes it (an output device). */
    enum Direction { SOURCE, DESTINATION }

    final Direction direction;
    final long endpointRef;
    /** One of the layer's built-in bus endpoints, listed only on request. */
    final boolean builtInBus;
    /** Serialises sends to this destination, so that a SysEx sent in pieces stays whole. */
    final Object sendLock = new Object();

    EndpointInfo(Direction direction, long endpointRef, String name, String vendor, String description, String version,
            boolean builtInBus) {
        super(name, vendor, description, version);
        this.direction = direction;
        this.endpointRef = endpointRef;
        this.builtInBus = builtInBus;
    }
}
