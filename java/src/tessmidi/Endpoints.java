package tessmidi;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import javax.sound.midi.MidiUnavailableException;

/**
 * The sources and destinations CoreMIDI knows now, each with its one EndpointInfo and its one
 * device, both kept for the life of the JVM. References are never reused while the process lives,
 * so a reference names one endpoint for good.
 *
 * <p>The built-in bus is listed only on request ({@value #BUS_PROPERTY}=true or
 * {@value #BUS_VARIABLE}=1). MidiSystem prefers any MIDI port to the software synthesizer for its
 * default receiver, transmitter and sequencer, so a bus that is always there would take over the
 * defaults of every program that has the jar on its class path.
 */
final class Endpoints {
    static final String BUS_PROPERTY = "tessmidi.bus";
    static final String BUS_VARIABLE = "TESSMIDI_BUS";

    /** How the layer describes its bus. All three must match, so that another bus of that name stays listed. */
    private static final String BUS_NAME = "Bus 1";
    private static final String BUS_VENDOR = "Velkor";
    private static final String BUS_DESCRIPTION = "Virtual MIDI Bus";

    private static final MidiSetup SETUP = new MidiSetup();
    private static final MidiEndpoint ENDPOINT = new MidiEndpoint();

    private static final Map<Long, EndpointInfo> SOURCES = new HashMap<>();
    private static final Map<Long, EndpointInfo> DESTINATIONS = new HashMap<>();
    private static final Map<EndpointInfo, DeviceBase> DEVICES = new HashMap<>();

    private static boolean listedBefore;

    private Endpoints() {}

    /** Whether the built-in bus is to be listed. It is asked at every listing, so a program may decide late. */
    static boolean busListed() {
        try {
            return Boolean.parseBoolean(System.getProperty(BUS_PROPERTY)) || "1".equals(System.getenv(BUS_VARIABLE));
        } catch (SecurityException notAllowedToAsk) {
            return false;
        }
    }

    /** Every endpoint listed now, sources first and then destinations, each in CoreMIDI's order. */
    static synchronized List<EndpointInfo> list() {
        if (!listedBefore) {
            listedBefore = true;
            MidiSession.get().createClientFirst();
        }
        boolean withBus = busListed();
        List<EndpointInfo> result = new ArrayList<>();
        int sources = SETUP.nGetNumberOfSources();
        for (int i = 0; i < sources; i++) {
            addKnown(result, SOURCES, EndpointInfo.Direction.SOURCE, SETUP.nGetSource(i));
        }
        int destinations = SETUP.nGetNumberOfDestinations();
        for (int i = 0; i < destinations; i++) {
            addKnown(result, DESTINATIONS, EndpointInfo.Direction.DESTINATION, SETUP.nGetDestination(i));
        }
        if (!withBus) result.removeIf(info -> info.builtInBus);
        return result;
    }

    /** The one device of a listed endpoint, made when it is first asked for. */
    static synchronized DeviceBase device(EndpointInfo info) {
        return DEVICES.computeIfAbsent(info, Endpoints::newDevice);
    }

    private static DeviceBase newDevice(EndpointInfo endpoint) {
        if (endpoint.direction == EndpointInfo.Direction.SOURCE) return new SourceDevice(endpoint);
        return new DestinationDevice(endpoint);
    }

    /** Whether the endpoint is still present and listed. */
    static synchronized boolean isPresent(EndpointInfo info) {
        if (info.builtInBus && !busListed()) return false;
        if (info.direction == EndpointInfo.Direction.SOURCE) {
            int sources = SETUP.nGetNumberOfSources();
            for (int i = 0; i < sources; i++)
                if (SETUP.nGetSource(i) == info.endpointRef) return true;
        } else {
            int destinations = SETUP.nGetNumberOfDestinations();
            for (int i = 0; i < destinations; i++) {
                if (SETUP.nGetDestination(i) == info.endpointRef) return true;
            }
        }
        return false;
    }

    /** Refuses to open the device of an endpoint that has gone, or is no longer listed. */
    static void requirePresent(EndpointInfo info) throws MidiUnavailableException {
        if (!isPresent(info))
            throw new MidiUnavailableException("tessmidi: \"" + info.getName() + "\" is no longer present");
    }

    /** Whether this Info is one that this class made. */
    static synchronized boolean isOurs(Object info) {
        if (!(info instanceof EndpointInfo)) return false;
        EndpointInfo ours = (EndpointInfo) info;
        Map<Long, EndpointInfo> known = ours.direction == EndpointInfo.Direction.SOURCE ? SOURCES : DESTINATIONS;
        return known.get(ours.endpointRef) == ours;
    }

    private static void addKnown(
            List<EndpointInfo> result, Map<Long, EndpointInfo> known, EndpointInfo.Direction direction, long ref) {
        if (ref == 0) return;  // The endpoint went between the count and the lookup.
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
        boolean builtInBus = BUS_NAME.equals(name) && BUS_VENDOR.equals(vendor) && BUS_DESCRIPTION.equals(description);
        return new EndpointInfo(direction, ref, name, vendor, description, version, builtInBus);
    }
}
