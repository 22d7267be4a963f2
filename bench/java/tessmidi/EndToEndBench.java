package tessmidi;

import java.io.IOException;
import java.io.PrintWriter;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;
import javax.sound.midi.InvalidMidiDataException;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.SysexMessage;

/**
 * What a user of {@code javax.sound.midi} feels, through our provider's
 * devices: latency from {@code Receiver.send} on an output device to the
 * input device's receiver, the highest rate carried without loss, the CPU
 * that polling costs, SysEx of every size, and what inputs that were opened
 * and closed cost the one that stays open. Prints table rows for
 * scripts/bench.sh.
 *
 * <p>Arguments: {@code [output-name input-name label]}, by default the bus
 * ("Bus 1" both ways). {@code -Dtessmidi.bench.quick=true} shortens every
 * phase.
 */
public final class EndToEndBench {
    private static final boolean QUICK = Boolean.getBoolean("tessmidi.bench.quick");
    private static final int SEQUENCE_SPAN = 1 << 14;

    private EndToEndBench() {}

    public static void main(String[] args) throws Exception {
        String outputName = args.length > 0 ? args[0] : "Bus 1";
        String inputName = args.length > 1 ? args[1] : "Bus 1";
        String label = args.length > 2 ? args[2] : "bus";
        Phases phases = Phases.parse(System.getProperty("tessmidi.bench.only", "latency,rate,cpu,sysex,closed"));
        MidiDevice output = ourDevice(outputName, false);
        MidiDevice input = ourDevice(inputName, true);
        if (output == null || input == null) {
            Bench.row(label + ": our devices", "not found", "listed by MidiSystem", Bench.verdict(false));
            return;
        }
        output.open();
        input.open();
        Receiver sender = output.getReceiver();
        Forward forward = new Forward();
        input.getTransmitter().setReceiver(forward);
        try {
            if (phases.has("latency")) latency(label, sender, forward, QUICK ? 3 : 12);
            if (phases.has("rate")) losslessRate(label, sender, forward);
            if (phases.has("sysex")) {
                for (int size : new int[] {1 << 10, 32 << 10, 256 << 10, 1 << 20}) sysex(label, sender, forward, size);
            }
            if (phases.has("cpu")) pollingCpu(label, sender, input, forward);
            if (phases.has("closed")) closedInputs(label, sender, inputName, forward);
        } finally {
            sender.close();
            input.close();
            output.close();
        }
        System.exit(0);
    }

    /** The one receiver on the input device's transmitter; each phase puts its own behind it. */
    static final class Forward implements Receiver {
        volatile Receiver target;

        @Override
        public void send(MidiMessage message, long timeStamp) {
            Receiver receiver = target;
            if (receiver != null) receiver.send(message, timeStamp);
        }

        @Override
        public void close() {}
    }

    /** The phases to run, from -Dtessmidi.bench.only (comma-separated). */
    private static final class Phases {
        private final List<String> names;

        private Phases(List<String> names) {
            this.names = names;
        }

        static Phases parse(String list) {
            return new Phases(Arrays.asList(list.split(",")));
        }

        boolean has(String name) {
            return names.contains(name);
        }
    }

    /** Our provider's device of that name, with a transmitter (input) or a receiver (output). */
    static MidiDevice ourDevice(String name, boolean input) throws MidiUnavailableException {
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            if (!info.getName().equals(name)) continue;
            MidiDevice device = MidiSystem.getMidiDevice(info);
            if (!device.getClass().getName().startsWith("tessmidi.")) continue;
            if (input ? device.getMaxTransmitters() != 0 : device.getMaxReceivers() != 0) return device;
        }
        return null;
    }

    static List<MidiDevice> ourInputDevices() throws MidiUnavailableException {
        List<MidiDevice> devices = new ArrayList<>();
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            MidiDevice device = MidiSystem.getMidiDevice(info);
            if (device.getClass().getName().startsWith("tessmidi.") && device.getMaxTransmitters() != 0) {
                devices.add(device);
            }
        }
        return devices;
    }

    static ShortMessage numbered(int sequence) throws InvalidMidiDataException {
        int n = sequence & (SEQUENCE_SPAN - 1);
        return new ShortMessage(ShortMessage.NOTE_ON, 0, n >> 7, n & 0x7F);
    }

    static int sequenceOf(MidiMessage message) {
        byte[] bytes = message.getMessage();
        if (bytes.length != 3 || (bytes[0] & 0xFF) != 0x90) return -1;
        return (bytes[1] << 7) | bytes[2];
    }

    // ---- latency ----

    /** Counts arrivals and, for numbered messages, the time since their send. */
    static final class LatencyReceiver implements Receiver {
        final long[] sentAt;
        final long[] latencies;
        final AtomicLong arrived = new AtomicLong();

        LatencyReceiver(int messages) {
            sentAt = new long[SEQUENCE_SPAN];
            latencies = new long[messages];
        }

        @Override
        public void send(MidiMessage message, long timeStamp) {
            long now = System.nanoTime();
            int sequence = sequenceOf(message);
            if (sequence < 0) return;
            long index = arrived.get();
            if (index < latencies.length) latencies[(int) index] = now - sentAt[sequence];
            arrived.lazySet(index + 1);
        }

        @Override
        public void close() {}
    }

    static void latency(String label, Receiver sender, Forward input, int seconds) throws Exception {
        int messages = seconds * 1000;
        LatencyReceiver receiver = new LatencyReceiver(messages);
        input.target = receiver;
        // A second of warm-up at the same rate, not counted.
        sendAtRate(sender, receiver, 1000, 1000, 0);
        NativeBench.waitFor(() -> receiver.arrived.get() >= 1000, 10_000);
        receiver.arrived.set(0);
        sendAtRate(sender, receiver, 1000, messages, 1000);
        NativeBench.waitFor(() -> receiver.arrived.get() >= messages, 10_000);
        int got = (int) Math.min(receiver.arrived.get(), messages);
        long[] sorted = Arrays.copyOf(receiver.latencies, got);
        Arrays.sort(sorted);
        writeLatencies(label, sorted);
        double p50 = Bench.percentile(sorted, 0.50) / 1e3;
        double p99 = Bench.percentile(sorted, 0.99) / 1e3;
        double p999 = Bench.percentile(sorted, 0.999) / 1e3;
        double max = got > 0 ? sorted[got - 1] / 1e3 : Double.NaN;
        String what = label + ": latency, 3-byte messages at 1 kHz for " + seconds + " s";
        Bench.row(what + ", p50", Bench.f("%.0f us", p50), label.equals("bus") ? "<= 100 us" : "",
                label.equals("bus") ? Bench.verdict(p50 <= 100) : "");
        Bench.row(what + ", p99", Bench.f("%.0f us", p99), label.equals("bus") ? "<= 600 us" : "",
                label.equals("bus") ? Bench.verdict(p99 <= 600) : "");
        Bench.row(what + ", p99.9 / max", Bench.f("%.0f / %.0f us", p999, max));
        Bench.row(what + ", received", got + " of " + messages, "all", Bench.verdict(got == messages));
        Bench.line("LATENCY\t" + label + "\t"
                + Bench.f("%.1f\t%.1f\t%.1f\t%.1f\t%d\t%d", p50, p99, p999, max, got, messages));
        if (label.equals("bus")) handOffAnchor(seconds, p50, p99);
    }

    /**
     * The floor of the bus's latency in this JVM on this machine now: a pure-Java hand-off of a time
     * stamp between two threads (a queue and a parked thread that the sender unparks), sent on the
     * same schedule as the bus's messages, measured right after them. Prints the bus's figures
     * against it.
     */
    static void handOffAnchor(int seconds, double busP50, double busP99) throws Exception {
        int messages = seconds * 1000;
        ConcurrentLinkedQueue<Long> queue = new ConcurrentLinkedQueue<>();
        long[] latencies = new long[messages];
        AtomicLong arrived = new AtomicLong();
        Thread taker = new Thread(() -> {
            while (arrived.get() < messages) {
                Long sent = queue.poll();
                if (sent == null) {
                    LockSupport.park();
                    continue;
                }
                long index = arrived.get();
                latencies[(int) index] = System.nanoTime() - sent;
                arrived.lazySet(index + 1);
            }
        }, "bench hand-off");
        taker.setDaemon(true);
        taker.start();
        long start = System.nanoTime();
        for (int t = 0; t < messages; t++) {
            long due = start + t * 1_000_000L + tickOffsetNanos(t, 1_000_000L);
            long wait;
            while ((wait = due - System.nanoTime()) > 0) {
                if (wait > 60_000) LockSupport.parkNanos(wait - 50_000);
                else Thread.onSpinWait();
            }
            queue.offer(System.nanoTime());
            LockSupport.unpark(taker);
        }
        taker.join(10_000);
        int got = (int) Math.min(arrived.get(), messages);
        long[] sorted = Arrays.copyOf(latencies, got);
        Arrays.sort(sorted);
        double p50 = Bench.percentile(sorted, 0.50) / 1e3;
        double p99 = Bench.percentile(sorted, 0.99) / 1e3;
        String what =
                "bus: latency at 1 kHz against a pure-Java hand-off between two threads (a queue, a parked thread)";
        Bench.row(what + ", p50: bus / hand-off", Bench.f("%.0f / %.0f us = %.2f", busP50, p50, busP50 / p50),
                "<= 1.5 x", Bench.verdict(busP50 <= 1.5 * p50));
        Bench.row(what + ", p99: bus / hand-off", Bench.f("%.0f / %.0f us = %.2f", busP99, p99, busP99 / p99), "<= 2 x",
                Bench.verdict(busP99 <= 2 * p99));
    }

    static void writeLatencies(String label, long[] sortedNanos) throws IOException {
        String dir = System.getProperty("tessmidi.bench.out");
        if (dir == null) return;
        Path file = Paths.get(dir, "latency-" + label.replace(' ', '-') + ".txt");
        try (PrintWriter writer = new PrintWriter(Files.newBufferedWriter(file))) {
            for (long nanos : sortedNanos) writer.println(nanos / 1e3);
        }
    }

    /**
     * Sends {@code count} numbered messages, starting at {@code first}, at
     * {@code rate} per second: in bursts every 100 us when the rate is
     * high, each message on its own tick when it is low.
     */
    static void sendAtRate(Receiver sender, LatencyReceiver stamps, long rate, int count, int first)
            throws InvalidMidiDataException {
        long tick = rate >= 10_000 ? 100_000 : 1_000_000_000L / rate;
        long perTick = Math.max(1, rate * tick / 1_000_000_000L);
        ShortMessage[] messages = new ShortMessage[SEQUENCE_SPAN];
        for (int i = 0; i < SEQUENCE_SPAN; i++) messages[i] = numbered(i);
        long start = System.nanoTime();
        int sent = 0;
        for (long t = 0; sent < count; t++) {
            // One message a tick: at its tick's offset, as the other peers do.
            long due = start + t * tick + (perTick == 1 ? tickOffsetNanos(t, tick) : 0);
            long wait;
            while ((wait = due - System.nanoTime()) > 0) {
                if (wait > 60_000) LockSupport.parkNanos(wait - 50_000);
                else Thread.onSpinWait();
            }
            for (long k = 0; k < perTick && sent < count; k++, sent++) {
                int sequence = (first + sent) & (SEQUENCE_SPAN - 1);
                if (stamps != null) stamps.sentAt[sequence] = System.nanoTime();
                sender.send(messages[sequence], -1);
            }
        }
    }

    /**
     * Where tick {@code t} sends within its tick: SplitMix64 of t, as bench/SendSchedule.h has
     * it. A steady 1 kHz beats against JACK's cycles and would send on only four places in the
     * cycle, which would then decide the median from run to run; these offsets spread the sends
     * over the whole cycle, the same for every peer.
     */
    static long tickOffsetNanos(long t, long tickNanos) {
        long z = t * 0x9E3779B97F4A7C15L;
        z = (z ^ (z >>> 30)) * 0xBF58476D1CE4E5B9L;
        z = (z ^ (z >>> 27)) * 0x94D049BB133111EBL;
        z ^= z >>> 31;
        return (z >>> 11) % tickNanos;
    }

    // ---- lossless rate ----

    /** Counts numbered messages and the ones missing between them. */
    static final class SequenceReceiver implements Receiver {
        volatile long arrived;
        volatile long missing;
        private int expected;

        @Override
        public void send(MidiMessage message, long timeStamp) {
            int sequence = sequenceOf(message);
            if (sequence < 0) return;
            int gap = (sequence - expected) & (SEQUENCE_SPAN - 1);
            if (gap != 0) missing = missing + gap;
            expected = (sequence + 1) & (SEQUENCE_SPAN - 1);
            arrived = arrived + 1;
        }

        void reset() {
            expected = 0;
            arrived = 0;
            missing = 0;
        }

        @Override
        public void close() {}
    }

    /** Sends at a rate for some seconds; returns the number of messages lost. */
    static long trial(Receiver sender, SequenceReceiver receiver, long rate, int seconds, double[] achieved)
            throws Exception {
        receiver.reset();
        int count = (int) Math.min(Integer.MAX_VALUE, rate * seconds);
        long start = System.nanoTime();
        sendAtRate(sender, null, rate, count, 0);
        achieved[0] = count / ((System.nanoTime() - start) / 1e9);
        // The last messages may still be on their way: wait until nothing
        // has moved for a while.
        long last = -1;
        while (receiver.arrived != last) {
            last = receiver.arrived;
            Thread.sleep(300);
        }
        // Fewer arrivals is loss; as many but out of sequence is damage too.
        long lost = count - receiver.arrived;
        return lost == 0 && receiver.missing != 0 ? receiver.missing : lost;
    }

    /**
     * The ramp of the lossless rate, the same as RtMidi's peer over JACK (bench/jack/RtMidiPeer.cpp),
     * so that the two search the same rates.
     */
    static final long[] RAMP = {
            10_000, 50_000, 100_000, 250_000, 500_000, 750_000, 1_000_000, 1_500_000, 2_000_000, 3_000_000, 4_000_000};

    /**
     * A trial that loses is run once more, and only two in a row count: a server that skips one
     * cycle now and then on a loaded machine (an xrun, which loses that cycle's MIDI whoever sent
     * it) does not end the search at a rate that the road carries.
     */
    static long trialTwice(Receiver sender, SequenceReceiver receiver, long rate, int seconds, double[] achieved)
            throws Exception {
        long lost = trial(sender, receiver, rate, seconds, achieved);
        return lost == 0 ? 0 : trial(sender, receiver, rate, seconds, achieved);
    }

    /** What a lossless trial carried: the rate asked, or what the sender reached when it topped out. */
    static long carried(long asked, double achieved) {
        return achieved >= asked * 0.95 ? asked : Math.round(achieved / 1000) * 1000;
    }

    static void losslessRate(String label, Receiver sender, Forward input) throws Exception {
        SequenceReceiver receiver = new SequenceReceiver();
        input.target = receiver;
        double[] achieved = new double[1];
        int probe = QUICK ? 1 : 2;
        int confirm = QUICK ? 3 : 10;
        long[] ramp = RAMP;
        int best = -1;
        long firstLoss = 0;
        long lostAtFirstLoss = 0;
        double achievedAtLoss = 0;
        for (int i = 0; i < ramp.length; i++) {
            long lost = trialTwice(sender, receiver, ramp[i], probe, achieved);
            if (lost != 0) {
                firstLoss = ramp[i];
                lostAtFirstLoss = lost;
                achievedAtLoss = achieved[0];
                break;
            }
            best = i;
            if (achieved[0] < ramp[i] * 0.95) {
                // The sender itself cannot go faster: the road lost nothing.
                Bench.row(label + ": sender tops out", Bench.f("%,.0f msg/s asked %,d", achieved[0], ramp[i]));
                break;
            }
        }
        // Held for the full time, stepping down the ramp until nothing is lost.
        long held = 0;
        double heldAchieved = 0;
        for (int i = best; i >= 0; i--) {
            long lost = trialTwice(sender, receiver, ramp[i], confirm, achieved);
            if (lost == 0) {
                held = carried(ramp[i], achieved[0]);
                heldAchieved = achieved[0];
                break;
            }
            firstLoss = ramp[i];
            lostAtFirstLoss = lost;
            achievedAtLoss = achieved[0];
        }
        boolean busTarget = label.equals("bus");
        Bench.row(label + ": highest lossless rate held " + confirm + " s (3-byte messages)",
                Bench.f("%,d msg/s (sent at %,.0f/s)", held, heldAchieved), busTarget ? ">= 4,000,000/s" : "",
                busTarget ? Bench.verdict(held >= 4_000_000) : "");
        if (firstLoss > 0) {
            Bench.row(label + ": losses begin at",
                    Bench.f("%,d msg/s asked (%,.0f sent/s): %,d lost", firstLoss, achievedAtLoss, lostAtFirstLoss));
        } else {
            Bench.row(label + ": losses begin at", Bench.f("none up to %,d msg/s", best >= 0 ? ramp[best] : 0));
        }
        Bench.line("RATE\t" + label + "\t" + held + "\t" + firstLoss);
    }

    // ---- CPU of polling ----

    /** CPU seconds of the whole process so far (all threads, native ones too). */
    static double processCpuSeconds() throws IOException {
        String stat = new String(Files.readAllBytes(Paths.get("/proc/self/stat")), "US-ASCII");
        String[] fields = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
        long ticks = Long.parseLong(fields[11]) + Long.parseLong(fields[12]);
        return ticks / 100.0;
    }

    /** Share of one core the process used over a window, less what the sending thread used. */
    static double cpuShare(double seconds, Runnable during) throws IOException {
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        double cpuBefore = processCpuSeconds();
        long senderBefore = threads.getCurrentThreadCpuTime();
        long start = System.nanoTime();
        during.run();
        double wall = (System.nanoTime() - start) / 1e9;
        double sender = (threads.getCurrentThreadCpuTime() - senderBefore) / 1e9;
        return (processCpuSeconds() - cpuBefore - sender) / wall * 100;
    }

    static Runnable idleFor(double seconds) {
        return () -> LockSupport.parkNanos((long) (seconds * 1e9));
    }

    static Runnable sendingFor(Receiver sender, double seconds) {
        return () -> {
            try {
                sendAtRate(sender, null, 1000, (int) (seconds * 1000), 0);
            } catch (InvalidMidiDataException e) {
                throw new IllegalStateException(e);
            }
        };
    }

    static void pollingCpu(String label, Receiver sender, MidiDevice input, Forward forward) throws Exception {
        double window = QUICK ? 3 : 8;
        SequenceReceiver receiver = new SequenceReceiver();
        forward.target = receiver;
        // The JVM's own idle cost, with our input device closed.
        input.close();
        Thread.sleep(500);
        double baseline = cpuShare(window, idleFor(window));
        input.open();
        input.getTransmitter().setReceiver(forward);
        Thread.sleep(1500);
        double idleOne = cpuShare(window, idleFor(window)) - baseline;
        double busyOne = cpuShare(window, sendingFor(sender, window)) - baseline;
        Bench.row(label + ": JVM idle baseline (subtracted below)", Bench.f("%.2f %% of a core", baseline));
        Bench.row(label + ": polling CPU, 1 input device open, idle", Bench.f("%.2f %% of a core", idleOne), "<= 2 %",
                Bench.verdict(idleOne <= 2));
        Bench.row(label + ": polling CPU, 1 input device, receiving 1 kHz", Bench.f("%.2f %% of a core", busyOne),
                "<= 10 %", Bench.verdict(busyOne <= 10));

        List<MidiDevice> others = new ArrayList<>();
        for (MidiDevice device : ourInputDevices()) {
            if (device.equals(input) || others.size() >= 15) continue;
            try {
                device.open();
                others.add(device);
            } catch (MidiUnavailableException busy) {
                // held by another program: skip it
            }
        }
        if (others.size() < 15) {
            Bench.row(label + ": polling CPU, 16 input devices", "only " + (others.size() + 1) + " available",
                    "<= 2 % / <= 10 %", "not measured");
        } else {
            Thread.sleep(1500);
            double idleMany = cpuShare(window, idleFor(window)) - baseline;
            double busyMany = cpuShare(window, sendingFor(sender, window)) - baseline;
            Bench.row(label + ": polling CPU, 16 input devices open, idle", Bench.f("%.2f %% of a core", idleMany),
                    "<= 2 %", Bench.verdict(idleMany <= 2));
            Bench.row(label + ": polling CPU, 16 open, one receiving 1 kHz", Bench.f("%.2f %% of a core", busyMany),
                    "<= 10 %", Bench.verdict(busyMany <= 10));
        }
        for (MidiDevice device : others) device.close();
    }

    // ---- closed inputs ----

    /** Counts whatever arrives. */
    static final class CountingReceiver implements Receiver {
        final AtomicLong arrived = new AtomicLong();

        @Override
        public void send(MidiMessage message, long timeStamp) {
            arrived.lazySet(arrived.get() + 1);
        }

        @Override
        public void close() {}
    }

    /** CPU nanoseconds of the input thread so far, or -1 if it cannot be found. */
    static long inputThreadCpu() {
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        for (Thread thread : Thread.getAllStackTraces().keySet()) {
            if (thread.getName().equals("tessmidi input")) return threads.getThreadCpuTime(thread.getId());
        }
        return -1;
    }

    /**
     * One input's throughput (as many 3-byte messages as the sender can send, until all have
     * arrived) and the input thread's CPU for them; returns {messages/s, CPU ms, arrived}.
     */
    static double[] throughput(Receiver sender, Forward input, int messages) throws Exception {
        CountingReceiver receiver = new CountingReceiver();
        input.target = receiver;
        ShortMessage note = new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100);
        long cpuBefore = inputThreadCpu();
        long start = System.nanoTime();
        for (int i = 0; i < messages; i++) sender.send(note, -1);
        // Until all arrived, or nothing moved for a second (lost).
        long last = -1;
        long lastMoved = System.nanoTime();
        while (receiver.arrived.get() < messages && System.nanoTime() - lastMoved < 1_000_000_000L) {
            long now = receiver.arrived.get();
            if (now != last) {
                last = now;
                lastMoved = System.nanoTime();
            }
            Thread.onSpinWait();
        }
        long end = System.nanoTime();
        long cpu = inputThreadCpu() - cpuBefore;
        return new double[] {receiver.arrived.get() / ((end - start) / 1e9), cpu / 1e6, receiver.arrived.get()};
    }

    /**
     * What input devices that were opened and closed cost the one that stays open: its throughput,
     * the input thread's CPU, and the idle CPU, before and after 63 more were opened on sources of
     * their own and closed again.
     */
    static void closedInputs(String label, Receiver sender, String inputName, Forward forward) throws Exception {
        int messages = QUICK ? 500_000 : 2_000_000;
        int rounds = QUICK ? 1 : 3;
        double window = QUICK ? 3 : 6;
        throughput(sender, forward, messages / 4);  // warm-up
        double[][] before = new double[rounds][];
        for (int r = 0; r < rounds; r++) before[r] = throughput(sender, forward, messages);
        forward.target = null;
        double idleBefore = cpuShare(window, idleFor(window));
        // A source has one device, so the 63 are inputs on virtual sources of their own; they stay
        // while the one input is measured, so that their port indices stay bound and are drained.
        List<VirtualPort> sources = new ArrayList<>();
        List<MidiDevice> others = new ArrayList<>();
        for (int i = 0; i < 63; i++) {
            sources.add(VirtualPorts.openSource("bench closed input " + i));
            MidiDevice device = ourDevice("bench closed input " + i, true);
            device.open();
            others.add(device);
        }
        for (MidiDevice device : others) device.close();
        double[][] after = new double[rounds][];
        for (int r = 0; r < rounds; r++) after[r] = throughput(sender, forward, messages);
        forward.target = null;
        double idleAfter = cpuShare(window, idleFor(window));
        for (VirtualPort source : sources) source.close();
        String what = label + ": one input, " + Bench.f("%,d", messages) + " messages";
        Bench.row(what + ", throughput",
                Bench.f("%,.0f msg/s (%,.0f arrived)", medianOf(before, 0), medianOf(before, 2)));
        Bench.row(what + ", throughput after 63 inputs were opened and closed",
                Bench.f("%,.0f msg/s (%,.0f arrived)", medianOf(after, 0), medianOf(after, 2)), "within 10 % of before",
                Bench.verdict(medianOf(after, 0) >= 0.9 * medianOf(before, 0)));
        Bench.row(what + ", input thread CPU before / after",
                Bench.f("%.0f / %.0f ms", medianOf(before, 1), medianOf(after, 1)));
        Bench.row(label + ": idle CPU before / after 63 inputs opened and closed",
                Bench.f("%.2f / %.2f %% of a core", idleBefore, idleAfter));
    }

    private static double medianOf(double[][] rounds, int column) {
        double[] values = new double[rounds.length];
        for (int r = 0; r < rounds.length; r++) values[r] = rounds[r][column];
        return Bench.median(values);
    }

    // ---- SysEx ----

    /** Joins SysEx as it arrives: the first piece starts with F0, continuations with F7. */
    static final class SysexReceiver implements Receiver {
        final byte[] into;
        volatile int got;
        volatile long doneAt;

        SysexReceiver(int size) {
            into = new byte[size];
        }

        @Override
        public void send(MidiMessage message, long timeStamp) {
            if (!(message instanceof SysexMessage)) return;
            byte[] bytes = message.getMessage();
            int from = (bytes[0] & 0xFF) == 0xF0 && got == 0 ? 0 : 1;
            int n = Math.min(bytes.length - from, into.length - got);
            if (n > 0) System.arraycopy(bytes, from, into, got, n);
            got = got + Math.max(0, bytes.length - from);
            if (got >= into.length) doneAt = System.nanoTime();
        }

        @Override
        public void close() {}
    }

    static void sysex(String label, Receiver sender, Forward input, int size) throws Exception {
        byte[] message = Bench.sysex(size);
        int rounds = QUICK ? 1 : 3;
        double[] millis = new double[rounds];
        boolean intact = true;
        for (int r = 0; r < rounds; r++) {
            SysexReceiver receiver = new SysexReceiver(size);
            input.target = receiver;
            SysexMessage sysex = new SysexMessage(message, message.length);
            long start = System.nanoTime();
            sender.send(sysex, -1);
            boolean arrived = NativeBench.waitFor(() -> receiver.got >= size, 20_000);
            millis[r] = arrived ? (receiver.doneAt - start) / 1e6 : Double.NaN;
            intact &= arrived && receiver.got == size && Arrays.equals(receiver.into, message);
            Thread.sleep(50);
        }
        Bench.row(label + ": SysEx " + Bench.sizeName(size) + " sent whole",
                intact ? Bench.f("intact, %.2f ms", Bench.median(millis)) : "NOT intact", "intact",
                Bench.verdict(intact));
        Bench.line("SYSEX\t" + label + "\t" + size + "\t" + (intact ? Bench.f("%.2f", Bench.median(millis)) : "lost"));
    }
}
