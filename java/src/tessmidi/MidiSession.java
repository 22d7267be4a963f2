package tessmidi;

import java.io.IOException;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.jar.Attributes;
import java.util.jar.JarFile;
import java.util.jar.Manifest;
import javax.sound.midi.MidiUnavailableException;

/**
 * The one CoreMIDI client of this JVM, made when the first device opens and kept until the JVM
 * ends, with an output port for each open output device and its input ports.
 *
 * <p>Port indices. Each input port has a port index 0..63 that selects its queue in the native
 * library. An input port cannot be disposed of or disconnected on its own, so an index stays with
 * the source its port was connected to. Every input device open on that source shares the index.
 * When the last of them closes, the index goes idle, and the poller drains it now and then and
 * throws the input away. The next device opened on the same source takes the index again. An idle
 * index whose source is gone is bound to another source through a new port. This is safe because
 * this layer never reuses a reference, so a source that is gone never comes back on the old port.
 * CoreMIDI on macOS may bring the same endpoint back, so there an index stays with its source for
 * the life of the JVM.
 *
 * <p>A virtual destination of this JVM takes an index too, but with no port, because its own read
 * callback fills the queue. Once it is closed (disposed of), nothing more enters that queue, so
 * the index serves the next virtual destination, or a source through a new port.
 */
final class MidiSession {
    static final int PORT_INDEX_COUNT = 64;
    /** The system property that sets the most bytes of one incoming SysEx. */
    static final String SYSEX_LIMIT_PROPERTY = "tessmidi.sysexLimit";

    private static final MidiSession INSTANCE = new MidiSession();

    private final MidiClient client = new MidiClient();
    private final MidiInputPort inputPorts = new MidiInputPort();
    private final MidiSetup setup = new MidiSetup();
    private final MMidiTransmitter queues = new MMidiTransmitter();
    private final MidiExtension extension = new MidiExtension();
    private long clientRef;
    private final InputSlot[] slots = new InputSlot[PORT_INDEX_COUNT];
    private InputPoller poller;

    private MidiSession() {}

    static MidiSession get() {
        return INSTANCE;
    }

    /**
     * Makes a new output port for one output device while it is open. Each device has a port of
     * its own because disposing of it at the close lets the platform drop what it keeps for the
     * destination (a JACK port and its connection).
     */
    synchronized long openOutputPort() throws MidiUnavailableException {
        long portRef = client.nOutputPortCreate(clientRef(), "tessmidi out", 0);
        if (portRef == 0) throw new MidiUnavailableException("tessmidi: cannot create a CoreMIDI output port");
        return portRef;
    }

    /** Disposes of a port from openOutputPort(), once what was sent through it has gone out. */
    void closeOutputPort(long portRef) {
        extension.nPortDispose(portRef);
    }

    /**
     * Gives the device the port index of its source. From the return on, every message that
     * arrives reaches the device, and nothing older does. It never waits for the poller.
     */
    synchronized InputSlot attach(SourceDevice device) throws MidiUnavailableException {
        InputSlot slot = claimSlot(device.endpoint());
        slot.join(queues, device);
        poller.wake();
        return slot;
    }

    /**
     * Gives a virtual destination a port index with no input port, for its read callback to fill.
     * From the return on, every message that arrives there reaches {@code owner}.
     */
    synchronized InputSlot attachVirtual(InputOwner owner, String name) throws MidiUnavailableException {
        InputSlot slot = claimVirtualSlot(name);
        slot.join(queues, owner);
        poller.wake();
        return slot;
    }

    /** The client of this JVM, on which virtual endpoints are made too. */
    synchronized long client() throws MidiUnavailableException {
        return clientRef();
    }

    /** Detaches the device, which then takes no more input. An index left without devices goes idle. */
    synchronized void detach(InputSlot slot, InputOwner device) {
        slot.leave(device);
    }

    private InputSlot claimSlot(EndpointInfo source) throws MidiUnavailableException {
        for (InputSlot slot : slots) {
            if (slot != null && slot.sourceRef() == source.endpointRef) return slot;
        }
        for (int index = 0; index < PORT_INDEX_COUNT; index++) {
            if (slots[index] != null) continue;
            return addSlot(new InputSlot(
                    index, connectedPort(index, source), source.endpointRef, source.getName(), sysexLimit()));
        }
        InputSlot slot = idleSlotToTakeAgain();
        slot.rebind(connectedPort(slot.portIndex, source), source);
        return slot;
    }

    private InputSlot claimVirtualSlot(String name) throws MidiUnavailableException {
        for (int index = 0; index < PORT_INDEX_COUNT; index++) {
            if (slots[index] == null) return addSlot(new InputSlot(index, 0, 0, name, sysexLimit()));
        }
        InputSlot slot = idleSlotToTakeAgain();
        slot.rebindToVirtual(name);
        return slot;
    }

    /**
     * Finds an index to take again once every index is in use. It is one that no device is open on
     * and whose source is gone, or one that a closed virtual destination had. If there is none,
     * the exception says why.
     */
    private InputSlot idleSlotToTakeAgain() throws MidiUnavailableException {
        boolean rebindable = !NativeLibrary.platform().startsWith("macos");
        int open = 0;
        List<Long> present = rebindable ? presentSources() : Collections.emptyList();
        for (InputSlot slot : slots) {
            if (slot.hasOwners()) {
                open++;
            } else if (slot.sourceRef() == 0 || (rebindable && !present.contains(slot.sourceRef()))) {
                return slot;
            }
        }
        throw indicesTaken(open, rebindable);
    }

    private InputSlot addSlot(InputSlot slot) {
        slots[slot.portIndex] = slot;
        if (poller == null) {
            AtExit.install();
            poller = InputPoller.start(queues);
        }
        poller.add(slot);
        return slot;
    }

    private static MidiUnavailableException indicesTaken(int open, boolean rebindable) {
        if (open == PORT_INDEX_COUNT) {
            return new MidiUnavailableException("tessmidi: input devices on " + PORT_INDEX_COUNT
                    + " different sources are open already, the most one JVM can have; close one of them first");
        }
        return new MidiUnavailableException("tessmidi: all " + PORT_INDEX_COUNT
                + " input port indices of this JVM are bound to other sources (" + open + " of them open now)"
                + (rebindable ? ", which are all still present" : "")
                + ": an input port cannot be disconnected from its source, so an index comes free only "
                + (rebindable ? "when its source is gone" : "when the JVM ends")
                + "; listen to fewer different sources in one JVM, or in another JVM");
    }

    /** A new input port on that index, connected to the source. */
    private long connectedPort(int index, EndpointInfo source) throws MidiUnavailableException {
        long portRef = client.nInputPortCreate(clientRef(), "tessmidi in " + index, index);
        if (portRef == 0) throw new MidiUnavailableException("tessmidi: cannot create a CoreMIDI input port");
        inputPorts.nPortConnectSource(portRef, source.endpointRef);
        return portRef;
    }

    private List<Long> presentSources() {
        List<Long> present = new ArrayList<>();
        int count = setup.nGetNumberOfSources();
        for (int i = 0; i < count; i++) present.add(setup.nGetSource(i));
        return present;
    }

    private static int sysexLimit() {
        String value = System.getProperty(SYSEX_LIMIT_PROPERTY);
        if (value == null) return MessageAssembler.DEFAULT_SYSEX_LIMIT;
        try {
            int limit = Integer.parseInt(value.trim());
            if (limit >= 2) return limit;
        } catch (NumberFormatException e) {
            // The warning below reports it.
        }
        Warnings.warn("tessmidi: " + SYSEX_LIMIT_PROPERTY + "=" + value + " is not a number of bytes of at least 2; "
                + "the default " + MessageAssembler.DEFAULT_SYSEX_LIMIT + " applies");
        return MessageAssembler.DEFAULT_SYSEX_LIMIT;
    }

    /**
     * Makes the client now, before the first listing. The library names its presence in the
     * systems it joins (its JACK clients) after the first client, but only if that client is made
     * before the first listing.
     */
    synchronized void createClientFirst() {
        try {
            clientRef();
        } catch (MidiUnavailableException e) {
            // Tried again, and reported, when a device opens.
        }
    }

    /**
     * This program's name for other systems. It is the system property {@code tessmidi.client.name}
     * if that is set, else the simple name of the main class, else "tessmidi".
     */
    static String programName() {
        String configured = System.getProperty("tessmidi.client.name");
        if (configured != null && !configured.trim().isEmpty()) return configured.trim();
        String command = System.getProperty("sun.java.command", "").trim();
        String main = command.split("\\s+", 2)[0];
        if (main.endsWith(".jar")) {
            try (JarFile jar = new JarFile(main)) {
                Manifest manifest = jar.getManifest();
                main = manifest == null ? "" : manifest.getMainAttributes().getValue(Attributes.Name.MAIN_CLASS);
            } catch (IOException | SecurityException e) {
                main = "";
            }
        }
        if (main == null) main = "";
        main = main.substring(main.lastIndexOf('/') + 1);  // The form may be module/class.
        main = main.substring(main.lastIndexOf('.') + 1);
        return main.isEmpty() ? "tessmidi" : main;
    }

    private long clientRef() throws MidiUnavailableException {
        if (clientRef == 0) {
            clientRef = client.nMIDIClientCreate(programName());
            if (clientRef == 0) throw new MidiUnavailableException("tessmidi: cannot create a CoreMIDI client");
        }
        return clientRef;
    }
}
