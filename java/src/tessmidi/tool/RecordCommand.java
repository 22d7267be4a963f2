package tessmidi.tool;

import java.io.BufferedOutputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.Transmitter;

/**
 * The command {@code record NAME FILE.mid [--seconds N]}. It writes what arrives from the input
 * NAME into a standard MIDI file, until interrupted (Ctrl-C, or any signal that lets the JVM shut
 * down) or for N seconds. The file has one track (format 0) at 480 ticks a quarter note and a tempo
 * of 120 beats a minute, so that a tick is 1/960 s. Each event lies at the time it arrived, counted
 * from the start of the recording (the device's time stamp where it gives one), and the track ends
 * when the recording does. Channel messages and SysEx are recorded as they came. System common and
 * real-time messages (clock, active sensing, ...) have no place in a file's track and are counted
 * instead. The events go to the file as they come, so a long recording holds no memory, and the
 * track's length is written at the end.
 */
final class RecordCommand {
    static final int TICKS_PER_QUARTER = 480;
    static final int MICROS_PER_QUARTER = 500_000;
    private static final long CHECK_MILLIS = 200;
    private static final double MOST_SECONDS = 1e7;

    private RecordCommand() {}

    static int run(String[] args)
            throws UsageException, CommandFailure, MidiUnavailableException, InterruptedException {
        double seconds = 0;
        List<String> positional = new ArrayList<>();
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--seconds")) {
                if (i + 1 == args.length) throw new UsageException("--seconds needs a number, such as --seconds 10");
                try {
                    seconds = Double.parseDouble(args[++i]);
                } catch (NumberFormatException e) {
                    seconds = -1;
                }
                if (!(seconds > 0 && seconds <= MOST_SECONDS)) {
                    throw new UsageException("--seconds takes a number of seconds above 0, such as --seconds 10");
                }
            } else if (args[i].startsWith("--")) {
                throw new UsageException("unknown option " + args[i] + "; record NAME FILE.mid [--seconds N]");
            } else {
                positional.add(args[i]);
            }
        }
        if (positional.size() != 2) {
            throw new UsageException("record takes an input and a file: record NAME FILE.mid [--seconds N]");
        }
        String name = positional.get(0);
        File file = new File(positional.get(1));
        MidiDevice device = Devices.input(name);
        if (file.isDirectory()) throw new CommandFailure("cannot write " + file + ": it is a folder");
        CommandFailure.open(device, name);
        TrackWriter track;
        try {
            track = new TrackWriter(file, name);
        } catch (IOException e) {
            device.close();
            // The JDK words it "FILE (why)", and the file is named once, at the start of the line.
            String why = CommandFailure.reason(e);
            String named = file.getPath() + " (";
            if (why.startsWith(named) && why.endsWith(")")) why = why.substring(named.length(), why.length() - 1);
            throw new CommandFailure("cannot write " + file + ": " + why);
        }
        Transmitter transmitter;
        try {
            transmitter = device.getTransmitter();
        } catch (MidiUnavailableException e) {
            device.close();
            track.finish(0);
            throw new CommandFailure("cannot listen to \"" + name + "\": " + CommandFailure.reason(e));
        }
        long startMicros = device.getMicrosecondPosition();
        long startNanos = System.nanoTime();
        transmitter.setReceiver(new Receiver() {
            @Override
            public void send(MidiMessage message, long timeStamp) {
                // The device's stamp tells when the input came in, before it waited to be delivered.
                long micros = timeStamp >= 0 && startMicros >= 0 ? timeStamp - startMicros
                                                                 : (System.nanoTime() - startNanos) / 1000;
                track.add(message, micros);
            }

            @Override
            public void close() {}
        });
        AtomicBoolean done = new AtomicBoolean();
        Runnable finish = () -> {
            if (done.getAndSet(true)) return;
            device.close();
            long micros = (System.nanoTime() - startNanos) / 1000;
            IOException failure = track.finish(micros);
            if (failure == null) {
                Output.printQuietly(summary(track, micros, name, file));
            } else {
                System.err.println("tessmidi: cannot write " + file + ": " + CommandFailure.reason(failure));
            }
        };
        Thread onShutdown = new Thread(finish, "tessmidi record end");
        Runtime.getRuntime().addShutdownHook(onShutdown);
        System.err.println("recording \"" + name + "\" into " + file + "; "
                + (seconds > 0 ? "for " + trim(seconds) + " s, or until interrupted (Ctrl-C)"
                               : "interrupt (Ctrl-C) to stop"));
        long deadline = startNanos + (long) (seconds * 1e9);
        try {
            while (seconds == 0 || System.nanoTime() < deadline) {
                long left = seconds == 0 ? CHECK_MILLIS : (deadline - System.nanoTime()) / 1_000_000L;
                Output.await(Math.max(1, Math.min(CHECK_MILLIS, left)));
                if (track.failure() != null) {
                    done.set(true);
                    device.close();
                    track.finish(0);
                    throw new CommandFailure("cannot write " + file + ": " + CommandFailure.reason(track.failure()));
                }
            }
        } finally {
            finish.run();
            try {
                Runtime.getRuntime().removeShutdownHook(onShutdown);
            } catch (IllegalStateException alreadyShuttingDown) {
                // The hook runs or has run, and it finds the recording finished.
            }
        }
        return 0;
    }

    private static String summary(TrackWriter track, long micros, String name, File file) {
        String text = String.format("recorded %d %s, %.1f s, from \"%s\" into %s", track.events(),
                track.events() == 1 ? "event" : "events", micros / 1e6, name, file);
        if (track.leftOut() > 0) {
            text += "; " + track.leftOut() + " system " + (track.leftOut() == 1 ? "message" : "messages")
                    + " (clock, active sensing, ...) left out";
        }
        return text;
    }

    private static String trim(double value) {
        return value == Math.rint(value) ? Long.toString((long) value) : Double.toString(value);
    }

    /** Microseconds since the start, as ticks at 480 a quarter note and 120 beats a minute. */
    static long ticks(long micros) {
        return Math.max(0, micros) * TICKS_PER_QUARTER / MICROS_PER_QUARTER;
    }

    /**
     * One track of a standard MIDI file, written as events come. The header and the track's opening
     * events go first, then each event with its delta time, and at the end the end of track and the
     * track's length. Any number of threads may use it, and nothing is added once it has finished.
     */
    static final class TrackWriter {
        /** Where the track's length goes, which is after "MThd", its length and six bytes, then "MTrk". */
        private static final int TRACK_LENGTH_AT = 8 + 6 + 4;
        private static final long LONGEST_DELTA = 0x0FFFFFFF;

        private final File file;
        private final OutputStream out;
        private long trackBytes;
        private long lastTick;
        private long events;
        private long leftOut;
        private boolean finished;
        private IOException failure;

        TrackWriter(File file, String source) throws IOException {
            this.file = file;
            out = new BufferedOutputStream(new FileOutputStream(file));
            try {
                out.write(new byte[] {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, (byte) (TICKS_PER_QUARTER >> 8),
                        (byte) TICKS_PER_QUARTER});
                out.write(new byte[] {'M', 'T', 'r', 'k', 0, 0, 0, 0});
                byte[] title = ("recorded from " + source).getBytes(StandardCharsets.UTF_8);
                meta(0x03, title);
                int tempo = MICROS_PER_QUARTER;
                meta(0x51, new byte[] {(byte) (tempo >> 16), (byte) (tempo >> 8), (byte) tempo});
                meta(0x58, new byte[] {4, 2, 24, 8});  // 4/4
            } catch (IOException e) {
                out.close();
                throw e;
            }
        }

        synchronized void add(MidiMessage message, long micros) {
            if (finished || failure != null) return;
            byte[] bytes = message.getMessage();
            int length = message.getLength();
            if (length == 0) return;
            int status = bytes[0] & 0xFF;
            try {
                if (status < 0xF0) {
                    delta(micros);
                    write(bytes, 0, length);
                } else if (status == 0xF0 || status == 0xF7) {
                    // A SysEx goes as F0, its length, then the rest, and a continued one as F7, its length, the rest.
                    delta(micros);
                    write(new byte[] {(byte) status}, 0, 1);
                    number(length - 1);
                    write(bytes, 1, length - 1);
                } else {
                    leftOut++;
                    return;
                }
                events++;
            } catch (IOException e) {
                failure = e;
            }
        }

        synchronized long events() {
            return events;
        }

        synchronized long leftOut() {
            return leftOut;
        }

        synchronized IOException failure() {
            return failure;
        }

        /** Ends the track at {@code micros}, writes its length, and returns the failure if anything failed. */
        synchronized IOException finish(long micros) {
            if (finished) return failure;
            finished = true;
            try {
                if (failure == null) {
                    delta(micros);
                    write(new byte[] {(byte) 0xFF, 0x2F, 0}, 0, 3);
                }
                out.close();
                if (failure == null) {
                    try (RandomAccessFile patch = new RandomAccessFile(file, "rw")) {
                        patch.seek(TRACK_LENGTH_AT);
                        patch.writeInt((int) trackBytes);
                    }
                }
            } catch (IOException e) {
                if (failure == null) failure = e;
            }
            return failure;
        }

        private void meta(int type, byte[] data) throws IOException {
            number(0);
            write(new byte[] {(byte) 0xFF, (byte) type}, 0, 2);
            number(data.length);
            write(data, 0, data.length);
        }

        private void delta(long micros) throws IOException {
            long tick = Math.max(lastTick, ticks(micros));
            // A delta time has at most four bytes (about 77 hours here), so a longer silence is
            // bridged with empty text events.
            while (tick - lastTick > LONGEST_DELTA) {
                number(LONGEST_DELTA);
                write(new byte[] {(byte) 0xFF, 0x01, 0}, 0, 3);
                lastTick += LONGEST_DELTA;
            }
            number(tick - lastTick);
            lastTick = tick;
        }

        /** Writes a variable-length quantity, seven bits a byte, with the high bit set on all but the last. */
        private void number(long value) throws IOException {
            byte[] bytes = new byte[10];
            int at = bytes.length;
            bytes[--at] = (byte) (value & 0x7F);
            for (value >>>= 7; value != 0; value >>>= 7) bytes[--at] = (byte) (0x80 | (value & 0x7F));
            write(bytes, at, bytes.length - at);
        }

        private void write(byte[] bytes, int offset, int length) throws IOException {
            out.write(bytes, offset, length);
            trackBytes += length;
        }
    }
}
