package tessmidi;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The sources and destinations CoreMIDI knows now, each with its one EndpointInfo. References are
 * never reused while the process lives, so a reference names one endpoint for good.
 */
final class Endpoints {
    private static final MidiSetup SETUP = new MidiSetup();
    private static final MidiEndpoint ENDPOINT = new MidiEndpoint();

    private static final Map<Long, EndpointInfo> SOURCES = new HashMap<>();
    private static final Map<Long, EndpointInfo> DESTINATIONS = new HashMap<>();

    private Endpoints() {}

    /** Every endpoint present now: sources first, then destinations, each in CoreMIDI's order. */
    static synchronized List<EndpointInfo> list() {
        List<EndpointInfo> result = new ArrayList<>();
        int sources = SETUP.nGetNumberOfSources();
        for (int i = 0; i < sources; i++) {
            addKnown(result, SOURCES, EndpointInfo.Direction.SOURCE, SETUP.nGetSource(i));
        }
        int destinations = SETUP.nGetNumberOfDestinations();
        for (int i = 0; i < destinations; i++) {
            addKnown(result, DESTINATIONS, EndpointInfo.Direction.DESTINATION, SETUP.nGetDestination(i));
        }
        return result;
    }

    /** Whether the endpoint is still present. */
    static synchronized boolean isPresent(EndpointInfo info) {
        if (info.direction == EndpointInfo.Direction.SOURCE) {
            int sources = SETUP.nGetNumberOfSources();
            for (int i = 0; i < sources; i++) if (SETUP.nGetSource(i) == info.endpointRef) return true;
        } else {
            int destinations = SETUP.nGetNumberOfDestinations();
            for (int i = 0; i < destinations; i++) {
                if (SETUP.nGetDestination(i) == info.endpointRef) return true;
            }
        }
        return false;
    }

    /** Whether this Info is one that this class made. */
    static synchronized boolean isOurs(Object info) {
        if (!(info instanceof EndpointInfo)) return false;
        EndpointInfo ours = (EndpointInfo) info;
        Map<Long, EndpointInfo> known = ours.direction == EndpointInfo.Direction.SOURCE ? SOURCES : DESTINATIONS;
        return known.get(ours.endpointRef) == ours;
    }

    private static void addKnown(List<EndpointInfo> result, Map<Long, EndpointInfo> known,
            EndpointInfo.Direction direction, long ref) {
        if (ref == 0) return;  // gone between the count and the lookup
        EndpointInfo info = known.get(ref);
        if (info == null) {
            info = describe(direction, ref);
            known.put(ref, info);
        }
        result.add(info);
    }

    private static EndpointInfo describe(EndpointInfo.Direction direction, long ref) {
        String name = ENDPOINT.nGetStringProperty(ref, "name", null);
        String displayName = ENDPOINT.nGetStringProperty(ref, "displayName", null);
        if (name == null) name = displayName != null ? displayName : "MIDI endpoint " + (ref & 0xFFFFFFFFL);
        String vendor = ENDPOINT.nGetStringProperty(ref, "manufacturer", "");
        String description = ENDPOINT.nGetStringProperty(ref, "model", null);
        if (description == null) description = displayName != null ? displayName : "";
        String version = Integer.toString(MMidiDeviceProvider.nativeCodeVersion());
        return new EndpointInfo(direction, ref, name, vendor, description, version);
    }
}
