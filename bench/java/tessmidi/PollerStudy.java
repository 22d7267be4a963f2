package tessmidi;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.Arrays;
import java.util.concurrent.locks.LockSupport;

/**
 * What a poller of the input queues costs and gives, strategy by strategy,
 * on the natives alone: latency at 1 kHz (nSendShortMessage to the bus, the
 * poller taking entries with nGetMidiData) and the poller thread's CPU, idle
 * and while receiving. The figures behind the provider's poller constants.
 */
public final class PollerStudy {
    private static final boolean QUICK = Boolean.getBoolean("tessmidi.bench.quick");
    private static final int INDEX = 2;

    private PollerStudy() {}

    /** How long to wait after an empty look, given how long ago data last came. */
    interface Strategy {
        /** Nanoseconds to park, 0 to spin once more. */
        long pause(long sinceData, int emptyLooks);
    }

    static final class Poller extends Thread {
        final MMidiTransmitter transmitter = new MMidiTransmitter();
        final Strategy strategy;
        final long[] receivedAt = new long[1 << 14];
        volatile long entries;
        volatile boolean running = true;

        Poller(Strategy strategy) {
            super("poller study");
            this.strategy = strategy;
            setDaemon(true);
        }

        @Override
        public void run() {
            long lastData = System.nanoTime();
            int empty = 0;
            while (running) {
                byte[] data = transmitter.nGetMidiData(INDEX);
                if (data != null) {
                    long now = System.nanoTime();
                    for (int i = 0; i + 2 < data.length; i += 3) receivedAt[((data[i + 1] << 7) | data[i + 2])] = now;
                    entries = entries + 1;
                    lastData = now;
                    empty = 0;
                    continue;
                }
                long pause = strategy.pause(System.nanoTime() - lastData, ++empty);
                if (pause == 0) Thread.onSpinWait();
                else LockSupport.parkNanos(pause);
            }
        }
    }

    public static void main(String[] args) throws Exception {
        MidiOutputPort outputPort = new MidiOutputPort();
        MidiClient clients = new MidiClient();
        long client = clients.nMIDIClientCreate("poller study");
        long output = clients.nOutputPortCreate(client, "study out", 0);
        long input = clients.nInputPortCreate(client, "study in", INDEX);
        new MidiInputPort().nPortConnectSource(input, NativeBench.busSource());
        long bus = NativeBench.busDestination();

        String[] names = {"spin", "park 100 us", "sleep 1 ms", "adaptive"};
        // clang-format off
        Strategy[] strategies = {
            (since, empty) -> 0,
            (since, empty) -> 100_000,
            (since, empty) -> 1_000_000,
            adaptive(),
        };
        // clang-format on
        for (int s = 0; s < strategies.length; s++) {
            study(names[s], strategies[s], outputPort, output, bus);
        }
        clients.nMIDIClientDispose(client);
    }

    /**
     * Spin a little after data, park briefly while data came recently, then
     * back off towards a millisecond-scale sleep when the port is quiet.
     */
    static Strategy adaptive() {
        return (since, empty) -> {
            if (since < 20_000) return 0;
            if (since < 50_000_000) return 50_000;
            return Math.min(2_000_000, 100_000L << Math.min(5, empty / 64));
        };
    }

    static void study(String name, Strategy strategy, MidiOutputPort outputPort, long output, long bus)
            throws Exception {
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        Poller poller = new Poller(strategy);
        poller.start();
        Thread.sleep(200);

        // Idle: nothing arrives.
        double idleSeconds = QUICK ? 2 : 5;
        long cpu0 = threads.getThreadCpuTime(poller.getId());
        long wall0 = System.nanoTime();
        Thread.sleep((long) (idleSeconds * 1000));
        double idle = (threads.getThreadCpuTime(poller.getId()) - cpu0) / (double) (System.nanoTime() - wall0) * 100;

        // 1 kHz: one numbered note-on per millisecond.
        int messages = QUICK ? 3000 : 8000;
        long[] sentAt = new long[1 << 14];
        long[] latencies = new long[messages];
        byte[] message = new byte[3];
        long cpu1 = threads.getThreadCpuTime(poller.getId());
        long wall1 = System.nanoTime();
        long start = System.nanoTime();
        for (int i = 0; i < messages; i++) {
            long due = start + i * 1_000_000L;
            long wait;
            while ((wait = due - System.nanoTime()) > 0) {
                if (wait > 60_000) LockSupport.parkNanos(wait - 50_000);
                else Thread.onSpinWait();
            }
            int n = i & ((1 << 14) - 1);
            message[0] = (byte) 0x90;
            message[1] = (byte) (n >> 7);
            message[2] = (byte) (n & 0x7F);
            poller.receivedAt[n] = 0;
            sentAt[n] = System.nanoTime();
            outputPort.nSendShortMessage(message, 3, output, bus);
        }
        Thread.sleep(50);
        double busy = (threads.getThreadCpuTime(poller.getId()) - cpu1) / (double) (System.nanoTime() - wall1) * 100;
        int got = 0;
        for (int i = Math.max(0, messages - (1 << 14)); i < messages; i++) {
            int n = i & ((1 << 14) - 1);
            if (poller.receivedAt[n] != 0) latencies[got++] = poller.receivedAt[n] - sentAt[n];
        }
        poller.running = false;
        poller.join();
        long[] sorted = Arrays.copyOf(latencies, got);
        Arrays.sort(sorted);
        Bench.row("poller '" + name + "': latency at 1 kHz p50 / p99",
                Bench.f("%.0f / %.0f us", Bench.percentile(sorted, 0.5) / 1e3, Bench.percentile(sorted, 0.99) / 1e3));
        Bench.row("poller '" + name + "': its CPU idle / receiving 1 kHz", Bench.f("%.2f / %.2f %%", idle, busy));
    }
}
