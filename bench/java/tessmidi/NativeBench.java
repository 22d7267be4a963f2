package tessmidi;

import java.util.Arrays;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The natives called directly, in one JVM: the JNI floor, nGetMidiCount on an
 * empty queue, nSendShortMessage to the bus, and SysEx through
 * nSendLongMessage and nGetMidiData. Prints table rows for scripts/bench.sh.
 */
public final class NativeBench {
    private static final int ROUNDS = 9;
    private static final int CALLS = 2_000_000;
    private static final int IDLE_INDEX = 63;
    private static final int BUS_INDEX = 1;
    /** The most data bytes one nSendLongMessage sends as one packet. */
    private static final int LONG_MESSAGE_DATA = 32_986;

    private static volatile int sink;

    private NativeBench() {}

    public static void main(String[] args) throws Exception {
        JniFloorProbe.load();
        MMidiDeviceProvider provider = new MMidiDeviceProvider();
        MMidiTransmitter transmitter = new MMidiTransmitter();
        MidiOutputPort outputPort = new MidiOutputPort();
        MidiClient clients = new MidiClient();
        long bus = busDestination();
        long busSource = busSource();
        long client = clients.nMIDIClientCreate("tessmidi bench");
        long output = clients.nOutputPortCreate(client, "bench out", 0);
        byte[] noteOn = {(byte) 0x90, 60, 100};

        Bench.Loop version = calls -> {
            long start = System.nanoTime();
            int acc = 0;
            for (int i = 0; i < calls; i++) acc += provider.nGetNativeCodeVersion();
            long elapsed = System.nanoTime() - start;
            sink = acc;
            return elapsed;
        };
        Bench.Loop emptyCount = calls -> {
            long start = System.nanoTime();
            int acc = 0;
            for (int i = 0; i < calls; i++) acc += transmitter.nGetMidiCount(IDLE_INDEX);
            long elapsed = System.nanoTime() - start;
            sink = acc;
            return elapsed;
        };
        Bench.Loop arrayPair = calls -> {
            long start = System.nanoTime();
            int acc = 0;
            for (int i = 0; i < calls; i++) acc += JniFloorProbe.nNewFilledArray().length;
            long elapsed = System.nanoTime() - start;
            sink = acc;
            return elapsed;
        };
        Bench.Loop readByRegion = calls -> {
            long start = System.nanoTime();
            int acc = 0;
            for (int i = 0; i < calls; i++) acc += JniFloorProbe.nReadByRegion(noteOn, 3);
            long elapsed = System.nanoTime() - start;
            sink = acc;
            return elapsed;
        };
        Bench.Loop readByElements = calls -> {
            long start = System.nanoTime();
            int acc = 0;
            for (int i = 0; i < calls; i++) acc += JniFloorProbe.nReadByElements(noteOn, 3);
            long elapsed = System.nanoTime() - start;
            sink = acc;
            return elapsed;
        };
        Bench.Loop sendUnheard = calls -> {
            long start = System.nanoTime();
            for (int i = 0; i < calls; i++) outputPort.nSendShortMessage(noteOn, 3, output, bus);
            return System.nanoTime() - start;
        };

        double[][] floor = Bench.interleaved(
                ROUNDS, CALLS, version, emptyCount, arrayPair, readByRegion, readByElements, sendUnheard);
        double trivial = Bench.median(floor[0]);
        double pair = Bench.median(floor[2]);
        Bench.row("JNI floor: trivial native (nGetNativeCodeVersion)", Bench.f("%.1f ns", trivial));
        Bench.row("JNI floor: nGetMidiCount, empty queue", Bench.f("%.1f ns", Bench.median(floor[1])));
        Bench.row("JNI floor: NewByteArray(3) + SetByteArrayRegion", Bench.f("%.1f ns", pair));
        Bench.row("JNI floor: GetByteArrayRegion of 3 bytes", Bench.f("%.1f ns", Bench.median(floor[3])));
        Bench.row("JNI floor: Get/ReleaseByteArrayElements of 3 bytes", Bench.f("%.1f ns", Bench.median(floor[4])));
        double unheardRatio = Bench.median(Bench.ratios(floor[5], floor[2]));
        Bench.row("nSendShortMessage to the bus, nothing connected",
                Bench.f("%.1f ns = %.2f x pair", Bench.median(floor[5]), unheardRatio));

        // With an input port on the bus's source and a thread draining its
        // queue as fast as it can: every send is delivered, so this is the
        // cost a sender pays while someone listens.
        long input = clients.nInputPortCreate(client, "bench in", BUS_INDEX);
        new MidiInputPort().nPortConnectSource(input, busSource);
        AtomicLong receivedBytes = new AtomicLong();
        AtomicBoolean draining = new AtomicBoolean(true);
        Thread drainer = new Thread(() -> {
            while (draining.get()) {
                byte[] data = transmitter.nGetMidiData(BUS_INDEX);
                if (data != null) receivedBytes.addAndGet(data.length);
                else Thread.onSpinWait();
            }
        }, "bench drainer");
        drainer.setDaemon(true);
        drainer.start();
        long[] sentMessages = {0};
        Bench.Loop sendHeard = calls -> {
            long start = System.nanoTime();
            for (int i = 0; i < calls; i++) outputPort.nSendShortMessage(noteOn, 3, output, bus);
            long elapsed = System.nanoTime() - start;
            sentMessages[0] += calls;
            return elapsed;
        };
        double[][] heard = Bench.interleaved(ROUNDS, CALLS, arrayPair, sendHeard);
        double heardRatio = Bench.median(Bench.ratios(heard[1], heard[0]));
        boolean allArrived = waitFor(() -> receivedBytes.get() >= sentMessages[0] * 3, 10_000);
        Bench.row("nSendShortMessage to the bus, one port listening",
                Bench.f("%.1f ns = %.2f x pair", Bench.median(heard[1]), heardRatio), "<= 4 x pair",
                Bench.verdict(heardRatio <= 4.0));
        Bench.row("  messages sent in that loop, all received",
                Bench.f("%d sent, %d received", sentMessages[0], receivedBytes.get() / 3), "none lost",
                Bench.verdict(allArrived && receivedBytes.get() == sentMessages[0] * 3));
        draining.set(false);
        drainer.join();

        for (int size : new int[] {1 << 10, 32 << 10, 256 << 10, 1 << 20})
            sysexRound(size, outputPort, output, bus, transmitter);
        clients.nMIDIClientDispose(client);
    }

    /** A SysEx of {@code size} bytes in pieces of one long message each, read back whole. */
    private static void sysexRound(
            int size, MidiOutputPort outputPort, long output, long bus, MMidiTransmitter transmitter) {
        byte[] message = Bench.sysex(size);
        double[] millis = new double[5];
        boolean intact = true;
        byte[] piece = new byte[LONG_MESSAGE_DATA];
        for (int round = 0; round < millis.length; round++) {
            byte[] received = new byte[size];
            int got = 0;
            long start = System.nanoTime();
            long deadline = start + 10_000_000_000L;
            for (int offset = 0; offset < size; offset += LONG_MESSAGE_DATA) {
                int length = Math.min(LONG_MESSAGE_DATA, size - offset);
                System.arraycopy(message, offset, piece, 0, length);
                outputPort.nSendLongMessage(piece, length, output, bus);
                got = drain(transmitter, received, got);
            }
            while (got < size && System.nanoTime() < deadline) {
                int before = got;
                got = drain(transmitter, received, got);
                if (got == before) Thread.onSpinWait();
            }
            millis[round] = (System.nanoTime() - start) / 1e6;
            intact &= got == size && Arrays.equals(received, message);
        }
        Bench.row("SysEx " + Bench.sizeName(size) + " via nSendLongMessage pieces",
                Bench.f("%s, %.2f ms", intact ? "intact" : "DAMAGED", Bench.median(millis)), "intact",
                Bench.verdict(intact));
    }

    private static int drain(MMidiTransmitter transmitter, byte[] into, int got) {
        for (;;) {
            byte[] data = transmitter.nGetMidiData(BUS_INDEX);
            if (data == null) return got;
            int room = Math.min(data.length, into.length - got);
            System.arraycopy(data, 0, into, got, room);
            got += data.length;
        }
    }

    interface Condition {
        boolean holds();
    }

    static boolean waitFor(Condition condition, long millis) throws InterruptedException {
        long deadline = System.nanoTime() + millis * 1_000_000L;
        while (!condition.holds()) {
            if (System.nanoTime() > deadline) return false;
            Thread.sleep(1);
        }
        return true;
    }

    static long busDestination() {
        MidiSetup setup = new MidiSetup();
        MidiEndpoint endpoint = new MidiEndpoint();
        for (int i = 0; i < setup.nGetNumberOfDestinations(); i++) {
            long ref = setup.nGetDestination(i);
            if ("Bus 1".equals(endpoint.nGetStringProperty(ref, "name", null))) return ref;
        }
        throw new IllegalStateException("no destination Bus 1");
    }

    static long busSource() {
        MidiSetup setup = new MidiSetup();
        MidiEndpoint endpoint = new MidiEndpoint();
        for (int i = 0; i < setup.nGetNumberOfSources(); i++) {
            long ref = setup.nGetSource(i);
            if ("Bus 1".equals(endpoint.nGetStringProperty(ref, "name", null))) return ref;
        }
        throw new IllegalStateException("no source Bus 1");
    }
}
