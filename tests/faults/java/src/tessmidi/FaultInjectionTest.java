package tessmidi;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.function.LongSupplier;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import tessmidi.support.LoggedWarnings;
import tessmidi.support.PortIndices;

/** The natives when the layer below them fails, in the library's test build. */
class FaultInjectionTest {
    private final MidiSetup setup = new MidiSetup();
    private final MidiEndpoint endpoint = new MidiEndpoint();
    private final MidiClient client = new MidiClient();
    private final MidiOutputPort output = new MidiOutputPort();
    private final MMidiTransmitter transmitter = new MMidiTransmitter();
    private long clientRef;

    @BeforeEach
    void makeClient() {
        FaultSwitch.nReset();
        clientRef = client.nMIDIClientCreate("fault tests");
        assertNotEquals(0, clientRef);
    }

    @AfterEach
    void disposeClient() {
        FaultSwitch.nReset();
        client.nMIDIClientDispose(clientRef);
    }

    @Test
    void failedCreatesReturnZero() {
        int[] sites = {FaultSwitch.STRING, FaultSwitch.OBJECT};
        List<LongSupplier> creates = new ArrayList<>();
        creates.add(() -> client.nMIDIClientCreate("client"));
        creates.add(() -> client.nInputPortCreate(clientRef, "in", PortIndices.FAULT_CREATES));
        creates.add(() -> client.nOutputPortCreate(clientRef, "out", 0));
        for (int site : sites) {
            for (int i = 0; i < creates.size(); i++) {
                FaultSwitch.nReset();
                FaultSwitch.nFailNext(site, 1);
                assertEquals(0, creates.get(i).getAsLong(), "create " + i + " at site " + site);
                assertEquals(1, FaultSwitch.nInjected(site), "create " + i + " at site " + site);
                long made = creates.get(i).getAsLong();
                assertNotEquals(0, made, "create " + i + " after the fault");
                if (i == 0) client.nMIDIClientDispose(made);
            }
        }
    }

    @Test
    void propertyWhoseKeyCannotBeMadeGivesTheDefault() {
        String fallback = new String("no name");
        long source = setup.nGetSource(0);
        FaultSwitch.nFailNext(FaultSwitch.STRING, 1);
        assertSame(fallback, endpoint.nGetStringProperty(source, "name", fallback));
        assertEquals(1, FaultSwitch.nInjected(FaultSwitch.STRING));
        assertEquals("Bus 1", endpoint.nGetStringProperty(source, "name", fallback));
    }

    /**
     * The lost list is missed, and marked: an empty entry stands in front of the next one, in the
     * queue of each port that lost it.
     */
    @Test
    void listThatCannotBeCopiedOrStoredIsLostAloneMarkedAndTheNextArrives() throws InterruptedException {
        int[] indices = {PortIndices.FAULT_LOST_FIRST, PortIndices.FAULT_LOST_SECOND};
        // A virtual source of the test's own, which nothing else listens to, with two ports on it:
        // a list for two ports always takes the layer's copies and its delivery thread (a lone
        // port's list may go straight into the read callback, with no copy to fail). Both copies
        // fail, or both read callbacks' buffers.
        MidiExtension extension = new MidiExtension();
        long source = extension.nSourceCreate(clientRef, "faults out");
        assertNotEquals(0, source);
        long[] ports = new long[indices.length];
        for (int i = 0; i < indices.length; i++) {
            ports[i] = client.nInputPortCreate(clientRef, "in " + i, indices[i]);
            new MidiInputPort().nPortConnectSource(ports[i], source);
        }
        int[] sites = {FaultSwitch.COPY, FaultSwitch.ARRAY_NEW};
        for (int site : sites) {
            FaultSwitch.nReset();
            FaultSwitch.nFailNext(site, indices.length);
            byte[] lost = {(byte) 0x90, 0x30, 0x40};
            byte[] kept = {(byte) 0x80, 0x30, 0x00};
            extension.nReceived(source, lost, lost.length);
            // Lists close together are joined: let the lost one fail alone.
            waitUntil(() -> FaultSwitch.nInjected(site) == indices.length);
            extension.nReceived(source, kept, kept.length);
            for (int index : indices) {
                // The mark of lost input, an entry of no bytes, then the next list.
                List<byte[]> entries = new ArrayList<>();
                waitUntil(() -> {
                    byte[] entry = transmitter.nGetMidiData(index);
                    if (entry != null) entries.add(entry);
                    return entry != null && entry.length > 0;
                });
                String where = "site " + site + ", port index " + index;
                assertEquals(2, entries.size(), where);
                assertArrayEquals(new byte[0], entries.get(0), where);
                assertArrayEquals(kept, entries.get(1), where);
                assertNull(transmitter.nGetMidiData(index), where);
            }
        }
        // Ports of ours that outlive the test would take lists of the bus in the tests after it.
        for (long port : ports) extension.nPortDispose(port);
        extension.nEndpointDispose(source);
    }

    /**
     * A SysEx that loses a piece on the way, however the layer or the read callback loses it, is
     * dropped with one warning, never delivered short; what follows it arrives.
     */
    @Test
    void aSysexAcrossALossIsDroppedWithOneWarningAndWhatFollowsArrives() throws Exception {
        MidiDevice.Info sourceInfo = null;
        MidiDevice.Info destinationInfo = null;
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            if (!info.getName().equals("Bus 1")) continue;
            MidiDevice device = MidiSystem.getMidiDevice(info);
            if (device.getMaxTransmitters() != 0) sourceInfo = info;
            else if (device.getMaxReceivers() != 0) destinationInfo = info;
        }
        MidiDevice source = MidiSystem.getMidiDevice(sourceInfo);
        MidiDevice destination = MidiSystem.getMidiDevice(destinationInfo);
        LoggedWarnings warnings = LoggedWarnings.collect();
        source.open();
        destination.open();
        try {
            BlockingQueue<MidiMessage> received = new LinkedBlockingQueue<>();
            source.getTransmitter().setReceiver(new Receiver() {
                @Override
                public void send(MidiMessage message, long timeStamp) {
                    received.add(message);
                }

                @Override
                public void close() {}
            });
            long out = client.nOutputPortCreate(clientRef, "sysex out", 0);
            long to = Bus.destination();
            // A second port on the bus: a list for two ports always takes the layer's copy (a lone
            // port's list may go straight into the read callback, with no copy to fail).
            int beside = PortIndices.FAULT_BESIDE;
            long second = client.nInputPortCreate(clientRef, "beside", beside);
            new MidiInputPort().nPortConnectSource(second, Bus.source());
            // A real-time byte inside the SysEx comes out at once: it shows that the first piece is in.
            byte[] first = {(byte) 0xF0, 0x7D, 0x01, (byte) 0xF8};
            byte[] lost = {0x02, 0x03};
            byte[] last = {0x04, (byte) 0xF7};
            byte[] after = {(byte) 0x90, 0x3C, 0x40};
            for (int site : new int[] {FaultSwitch.COPY, FaultSwitch.ARRAY_NEW}) {
                String where = "site " + site;
                if (site == FaultSwitch.ARRAY_NEW && second != 0) {
                    // The entry buffer is made per port, in whichever order the delivery thread
                    // serves them: with a second port the failure might be that port's. A lone
                    // port's list fails here whether it goes straight to the callback or not.
                    new MidiExtension().nPortDispose(second);
                    second = 0;
                    while (transmitter.nGetMidiData(beside) != null) {
                        // what the second port got
                    }
                }
                // A source's warnings of dropped SysEx are held back for a second after one.
                Thread.sleep(1100);
                warnings.clear();
                FaultSwitch.nReset();
                output.nSendShortMessage(first, first.length, out, to);
                MidiMessage clock = received.poll(30, TimeUnit.SECONDS);
                assertArrayEquals(new byte[] {(byte) 0xF8}, clock == null ? null : clock.getMessage(), where);
                FaultSwitch.nFailNext(site, 1);
                output.nSendShortMessage(lost, lost.length, out, to);
                waitUntil(() -> FaultSwitch.nInjected(site) == 1);
                output.nSendShortMessage(last, last.length, out, to);
                output.nSendShortMessage(after, after.length, out, to);
                MidiMessage next = received.poll(30, TimeUnit.SECONDS);
                assertArrayEquals(after, next == null ? null : next.getMessage(), where + ": what came next");
                assertNull(received.poll(20, TimeUnit.MILLISECONDS), where);
                assertEquals(1, warnings.messages().size(), where + ": " + warnings);
                assertTrue(warnings.messages().get(0).contains("dropped: input was lost in the middle of it"),
                        where + ": " + warnings);
            }
            if (second != 0) new MidiExtension().nPortDispose(second);
        } finally {
            source.close();
            destination.close();
            warnings.close();
        }
    }

    @Test
    void aReadCallbackHeldPastItsDestinationsDisposeNeverReachesTheQueuesNextUser() throws InterruptedException {
        MidiExtension extension = new MidiExtension();
        int index = PortIndices.FAULT_REUSED;
        long out = client.nOutputPortCreate(clientRef, "out", 0);
        long first = extension.nDestinationCreate(clientRef, "first user", index);
        assertNotEquals(0, first);
        Bus.drain(index);

        // The callback of the first destination is under way when it is disposed of.
        FaultSwitch.nFailNext(FaultSwitch.LATE_CALLBACK, 1);
        byte[] late = {(byte) 0x90, 0x31, 0x41};
        output.nSendShortMessage(late, late.length, out, first);
        assertTrue(FaultSwitch.nAwaitHeld(FaultSwitch.LATE_CALLBACK, 30_000), "the callback is held");
        assertEquals(0, extension.nEndpointDispose(first));

        // The index serves another destination, whose user empties the queue first.
        long second = extension.nDestinationCreate(clientRef, "second user", index);
        assertNotEquals(0, second);
        Bus.drain(index);
        FaultSwitch.nRelease(FaultSwitch.LATE_CALLBACK);

        // The one delivery thread runs callbacks in turn: once the second
        // destination's list is in, the late one has had its chance.
        byte[] own = {(byte) 0x80, 0x31, 0x00};
        output.nSendShortMessage(own, own.length, out, second);
        assertArrayEquals(own, Bus.receive(index, own.length), "the next user hears only its own input");
        assertNull(transmitter.nGetMidiData(index));
        assertEquals(0, extension.nEndpointDispose(second));
    }

    interface Condition {
        boolean holds();
    }

    static void waitUntil(Condition condition) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        while (!condition.holds()) {
            if (System.nanoTime() > deadline) throw new AssertionError("condition never held");
            Thread.sleep(1);
        }
    }
}
