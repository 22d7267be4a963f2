package tessmidi;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.LongSupplier;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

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
        creates.add(() -> client.nInputPortCreate(clientRef, "in", 11));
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

    @Test
    void listThatCannotBeCopiedOrStoredIsLostAloneAndTheNextArrives() throws InterruptedException {
        int index = 12;
        int beside = 13;
        long in = client.nInputPortCreate(clientRef, "in", index);
        long out = client.nOutputPortCreate(clientRef, "out", 0);
        new MidiInputPort().nPortConnectSource(in, Bus.source());
        // A second port on the source, connected after the first: a list for two ports always
        // takes the layer's copy and its delivery thread (a lone port's list may go straight into
        // the read callback), and the first port's copy is made first.
        long second = client.nInputPortCreate(clientRef, "beside", beside);
        new MidiInputPort().nPortConnectSource(second, Bus.source());
        long destination = Bus.destination();
        int[] sites = {FaultSwitch.COPY, FaultSwitch.ARRAY_NEW};
        for (int site : sites) {
            FaultSwitch.nReset();
            FaultSwitch.nFailNext(site, 1);
            byte[] lost = {(byte) 0x90, 0x30, 0x40};
            byte[] kept = {(byte) 0x80, 0x30, 0x00};
            output.nSendShortMessage(lost, lost.length, out, destination);
            // Lists close together are joined: let the lost one fail alone.
            waitUntil(() -> FaultSwitch.nInjected(site) == 1);
            output.nSendShortMessage(kept, kept.length, out, destination);
            waitUntil(() -> transmitter.nGetMidiCount(index) > 0);
            assertArrayEquals(kept, transmitter.nGetMidiData(index), "site " + site);
            assertNull(transmitter.nGetMidiData(index));
            waitUntil(() -> transmitter.nGetMidiCount(beside) > 0);
            while (transmitter.nGetMidiData(beside) != null) {
                // what the second port got
            }
        }
    }

    @Test
    void aReadCallbackHeldPastItsDestinationsDisposeNeverReachesTheQueuesNextUser() throws InterruptedException {
        MidiExtension extension = new MidiExtension();
        int index = 13;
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
