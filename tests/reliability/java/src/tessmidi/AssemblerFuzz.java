package tessmidi;

import java.io.File;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import javax.sound.midi.MidiEvent;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Sequence;
import javax.sound.midi.Track;

/**
 * Fuzzes the cutting of an input port's byte stream into MidiMessages
 * (MessageAssembler) for a given number of seconds.
 *
 * <p>Streams come from real MIDI files (every event's bytes in file order,
 * also recompressed with running status), mutated (bytes flipped, dropped or
 * repeated, real-time bytes thrown in anywhere, SysEx cut short or grown to
 * beyond 64 KB), or are plain random bytes. Each stream is fed in random
 * entries, each entry stamped with its number, and must satisfy:
 *
 * <ul>
 *   <li>nothing throws;
 *   <li>the messages equal those of a model of the MIDI 1.0 wire rules,
 *       which also accounts for every byte (in a message, or dropped by a
 *       named rule), each message stamped with the entry of its last byte;
 *   <li>the same stream cut into other entries gives the same messages;
 *   <li>real-time bytes come out one message each, in their order, and
 *       taking them out of the stream changes no other message (so they never
 *       break a SysEx or a message they interrupt);
 *   <li>every SysEx starts with 0xF0 and holds data bytes only, save a last
 *       0xF7.
 * </ul>
 *
 * Usage: AssemblerFuzz SECONDS MIDI_FILE_DIRECTORY [SEED]. Prints the
 * figures; exits with 1 at the first finding, printing the stream.
 */
public final class AssemblerFuzz {
    private AssemblerFuzz() {}

    /** A message as bytes, with the number of the entry that completed it. */
    static final class Out {
        final byte[] bytes;
        final long stamp;

        Out(byte[] bytes, long stamp) {
            this.bytes = bytes;
            this.stamp = stamp;
        }

        @Override
        public boolean equals(Object o) {
            return o instanceof Out && ((Out) o).stamp == stamp && Arrays.equals(((Out) o).bytes, bytes);
        }

        @Override
        public int hashCode() {
            return Arrays.hashCode(bytes);
        }

        @Override
        public String toString() {
            return stamp + ":" + hex(bytes, 12);
        }
    }

    private static long dropped;
    private static long runs;
    private static long bytesFed;

    public static void main(String[] args) throws Exception {
        long seconds = Long.parseLong(args[0]);
        List<byte[]> files = readMidiFiles(new File(args[1]));
        long seed = args.length > 2 ? Long.parseLong(args[2]) : System.nanoTime();
        Random random = new Random(seed);
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        long cpuStart = threads.getCurrentThreadCpuTime();
        long end = System.nanoTime() + seconds * 1_000_000_000L;
        while (System.nanoTime() < end) {
            byte[] stream = makeStream(random, files);
            check(stream, random);
            runs++;
        }
        double cpu = (threads.getCurrentThreadCpuTime() - cpuStart) / 1e9;
        System.out.printf("AssemblerFuzz: %d streams, %d bytes, %d dropped by the rules, %.1f s CPU, seed %d,"
                        + " %d MIDI files, no finding%n",
                runs, bytesFed, dropped, cpu, seed, files.size());
    }

    // ---- streams ----

    private static List<byte[]> readMidiFiles(File directory) throws Exception {
        List<byte[]> streams = new ArrayList<>();
        File[] names = directory.listFiles((dir, name) -> name.endsWith(".mid"));
        if (names == null || names.length == 0) throw new IllegalArgumentException("no MIDI files in " + directory);
        Arrays.sort(names);
        for (File file : names) {
            Sequence sequence = MidiSystem.getSequence(file);
            java.io.ByteArrayOutputStream bytes = new java.io.ByteArrayOutputStream();
            for (Track track : sequence.getTracks()) {
                for (int i = 0; i < track.size(); i++) {
                    MidiEvent event = track.get(i);
                    MidiMessage message = event.getMessage();
                    int status = message.getStatus();
                    if (status == 0xFF) continue;  // meta events live in files only
                    bytes.write(message.getMessage(), 0, message.getLength());
                }
            }
            streams.add(bytes.toByteArray());
        }
        return streams;
    }

    private static byte[] makeStream(Random random, List<byte[]> files) {
        int kind = random.nextInt(10);
        if (kind == 0) {
            byte[] noise = new byte[random.nextInt(4000)];
            random.nextBytes(noise);
            return noise;
        }
        byte[] file = files.get(random.nextInt(files.size()));
        int from = random.nextInt(file.length);
        int length = Math.min(file.length - from, 1 + random.nextInt(20000));
        byte[] stream = Arrays.copyOfRange(file, from, from + length);
        if (random.nextInt(3) == 0) stream = withRunningStatus(stream);
        int mutations = kind < 4 ? 0 : random.nextInt(12);
        for (int m = 0; m < mutations; m++) stream = mutate(stream, random);
        return stream;
    }

    // Leaves out a channel status byte that repeats the one before, as
    // senders do with running status.
    private static byte[] withRunningStatus(byte[] stream) {
        java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
        int running = 0;
        for (int i = 0; i < stream.length; i++) {
            int value = stream[i] & 0xFF;
            if (value >= 0x80 && value < 0xF0) {
                if (value == running) continue;
                running = value;
            } else if (value >= 0xF0 && value < 0xF8) {
                running = 0;
            }
            out.write(value);
        }
        return out.toByteArray();
    }

    private static byte[] mutate(byte[] stream, Random random) {
        if (stream.length == 0) return new byte[] {(byte) (0x80 + random.nextInt(128))};
        int at = random.nextInt(stream.length);
        switch (random.nextInt(7)) {
            case 0: {  // flip a byte
                byte[] copy = stream.clone();
                copy[at] = (byte) random.nextInt(256);
                return copy;
            }
            case 1:  // drop a byte
                return concat(Arrays.copyOfRange(stream, 0, at), Arrays.copyOfRange(stream, at + 1, stream.length));
            case 2:  // repeat a stretch
                return concat(Arrays.copyOfRange(stream, 0, at),
                        Arrays.copyOfRange(stream, Math.max(0, at - random.nextInt(64)), stream.length));
            case 3: {  // real-time bytes anywhere, inside SysEx too
                byte[] copy = stream;
                for (int n = random.nextInt(8); n >= 0; n--) {
                    int where = random.nextInt(copy.length + 1);
                    copy = concat(Arrays.copyOfRange(copy, 0, where),
                            concat(new byte[] {(byte) (0xF8 + random.nextInt(8))},
                                    Arrays.copyOfRange(copy, where, copy.length)));
                }
                return copy;
            }
            case 4: {  // a long SysEx, sometimes without its end
                byte[] sysex = new byte[2 + random.nextInt(70000)];
                for (int i = 1; i < sysex.length - 1; i++) sysex[i] = (byte) random.nextInt(128);
                sysex[0] = (byte) 0xF0;
                sysex[sysex.length - 1] = random.nextInt(4) == 0 ? (byte) random.nextInt(128) : (byte) 0xF7;
                return concat(Arrays.copyOfRange(stream, 0, at),
                        concat(sysex, Arrays.copyOfRange(stream, at, stream.length)));
            }
            case 5:  // cut short
                return Arrays.copyOfRange(stream, 0, at);
            default: {  // a status byte of any kind
                byte[] copy = stream.clone();
                copy[at] = (byte) (0x80 + random.nextInt(128));
                return copy;
            }
        }
    }

    // ---- checks ----

    private static void check(byte[] stream, Random random) {
        bytesFed += stream.length;
        int[] cuts = randomCuts(stream.length, random);
        List<Out> got = feed(stream, cuts);
        List<Out> expected = model(stream, cuts, true);
        if (!got.equals(expected)) finding("differs from the wire rules", stream, got, expected);

        int[] otherCuts = randomCuts(stream.length, random);
        List<Out> again = feed(stream, otherCuts);
        if (!sameBytes(unstamped(again), unstamped(got)))
            finding("depends on how the stream is cut into entries", stream, again, got);

        // Real-time bytes are transparent.
        java.io.ByteArrayOutputStream rest = new java.io.ByteArrayOutputStream();
        List<byte[]> realTime = new ArrayList<>();
        for (byte b : stream) {
            if ((b & 0xFF) >= 0xF8) realTime.add(new byte[] {b});
            else rest.write(b);
        }
        List<byte[]> withoutRealTime = new ArrayList<>();
        List<byte[]> realTimeOut = new ArrayList<>();
        for (Out out : got) {
            if (out.bytes.length == 1 && (out.bytes[0] & 0xFF) >= 0xF8) realTimeOut.add(out.bytes);
            else withoutRealTime.add(out.bytes);
        }
        byte[] restBytes = rest.toByteArray();
        List<byte[]> restOut = unstamped(feed(restBytes, randomCuts(restBytes.length, random)));
        if (!sameBytes(realTimeOut, realTime))
            finding("real-time bytes not delivered one each in order", stream, got, expected);
        if (!sameBytes(withoutRealTime, restOut))
            finding("real-time bytes change other messages", stream, got, expected);

        for (Out out : got) {
            if ((out.bytes[0] & 0xFF) != 0xF0) continue;
            for (int i = 1; i < out.bytes.length; i++) {
                int value = out.bytes[i] & 0xFF;
                if (value >= 0x80 && !(value == 0xF7 && i == out.bytes.length - 1))
                    finding("a SysEx holds a status byte", stream, got, expected);
            }
        }
    }

    private static int[] randomCuts(int length, Random random) {
        List<Integer> cuts = new ArrayList<>();
        int at = 0;
        int style = random.nextInt(3);
        while (at < length) {
            int size = style == 0 ? 1 + random.nextInt(3)
                    : style == 1  ? 1 + random.nextInt(300)
                                  : 1 + random.nextInt(40000);
            at = Math.min(length, at + size);
            cuts.add(at);
        }
        return cuts.stream().mapToInt(Integer::intValue).toArray();
    }

    private static List<Out> feed(byte[] stream, int[] cuts) {
        List<Out> got = new ArrayList<>();
        MessageAssembler assembler = new MessageAssembler((message, stamp) -> {
            byte[] bytes = Arrays.copyOf(message.getMessage(), message.getLength());
            got.add(new Out(bytes, stamp));
        });
        int from = 0;
        for (int entry = 0; entry < cuts.length; entry++) {
            try {
                assembler.accept(Arrays.copyOfRange(stream, from, cuts[entry]), entry);
            } catch (Throwable thrown) {
                System.out.println("AssemblerFuzz: FINDING: accept threw " + thrown);
                thrown.printStackTrace(System.out);
                System.out.println("stream: " + hex(stream, Integer.MAX_VALUE));
                System.exit(1);
            }
            from = cuts[entry];
        }
        return got;
    }

    /**
     * The MIDI 1.0 wire rules, byte by byte, with the entry number of each
     * byte. Every byte of the stream is counted once: as part of a message,
     * as dropped by a rule, or as held in a message still open at the end.
     */
    static List<Out> model(byte[] stream, int[] cuts, boolean count) {
        List<Out> out = new ArrayList<>();
        int entry = 0;
        int status = 0;  // of the message being collected, or running status
        boolean statusUnused = false;  // the status byte came and no message took it yet
        int need = 0;
        java.io.ByteArrayOutputStream pending = new java.io.ByteArrayOutputStream();
        java.io.ByteArrayOutputStream sysex = null;
        long inMessages = 0;
        long droppedHere = 0;
        for (int i = 0; i < stream.length; i++) {
            while (i >= cuts[entry]) entry++;
            int b = stream[i] & 0xFF;
            if (b >= 0xF8) {
                out.add(new Out(new byte[] {(byte) b}, entry));
                inMessages++;
                continue;
            }
            if (sysex != null) {
                if (b < 0x80) {
                    sysex.write(b);
                    continue;
                }
                if (b == 0xF7) sysex.write(b);
                // Ended by its F7, or cut off by another status byte.
                out.add(new Out(sysex.toByteArray(), entry));
                inMessages += sysex.size();
                sysex = null;
                if (b == 0xF7) continue;
            }
            if (b >= 0x80) {
                // A message short of data bytes is given up.
                droppedHere += pending.size() + (statusUnused ? 1 : 0);
                pending.reset();
                statusUnused = false;
                status = 0;
                if (b == 0xF0) {
                    sysex = new java.io.ByteArrayOutputStream();
                    sysex.write(b);
                } else if (b < 0xF0 || b == 0xF1 || b == 0xF2 || b == 0xF3) {
                    status = b;
                    statusUnused = true;
                    int kind = b & 0xF0;
                    need = b == 0xF2 ? 2 : b >= 0xF0 || kind == 0xC0 || kind == 0xD0 ? 1 : 2;
                } else if (b == 0xF6) {
                    out.add(new Out(new byte[] {(byte) b}, entry));
                    inMessages++;
                } else {
                    droppedHere++;  // F4, F5, a stray F7
                }
                continue;
            }
            if (status == 0) {
                droppedHere++;  // a data byte without a status
                continue;
            }
            pending.write(b);
            if (pending.size() == need) {
                byte[] message = new byte[need + 1];
                message[0] = (byte) status;
                System.arraycopy(pending.toByteArray(), 0, message, 1, need);
                out.add(new Out(message, entry));
                inMessages += need + (statusUnused ? 1 : 0);
                pending.reset();
                statusUnused = false;
                if (status >= 0xF0) status = 0;  // no running status for system common
            }
        }
        long held = pending.size() + (statusUnused ? 1 : 0) + (sysex == null ? 0 : sysex.size());
        if (inMessages + droppedHere + held != stream.length) {
            System.out.println("AssemblerFuzz: the model lost count of bytes: " + hex(stream, 400));
            System.exit(2);
        }
        if (count) dropped += droppedHere;
        return out;
    }

    // ---- helpers ----

    private static List<byte[]> unstamped(List<Out> outs) {
        List<byte[]> bytes = new ArrayList<>();
        for (Out out : outs) bytes.add(out.bytes);
        return bytes;
    }

    private static boolean sameBytes(List<byte[]> a, List<byte[]> b) {
        if (a.size() != b.size()) return false;
        for (int i = 0; i < a.size(); i++)
            if (!Arrays.equals(a.get(i), b.get(i))) return false;
        return true;
    }

    private static byte[] concat(byte[] a, byte[] b) {
        byte[] both = Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, both, a.length, b.length);
        return both;
    }

    private static String hex(byte[] bytes, int limit) {
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < bytes.length && i < limit; i++) text.append(String.format("%02X ", bytes[i] & 0xFF));
        if (bytes.length > limit) text.append("... (").append(bytes.length).append(" bytes)");
        return text.toString().trim();
    }

    private static void finding(String what, byte[] stream, List<?> got, List<?> expected) {
        System.out.println("AssemblerFuzz: FINDING: " + what);
        System.out.println("stream:   " + hex(stream, 400));
        System.out.println("got:      " + got.subList(0, Math.min(got.size(), 40)));
        System.out.println("expected: " + expected.subList(0, Math.min(expected.size(), 40)));
        System.exit(1);
    }
}
