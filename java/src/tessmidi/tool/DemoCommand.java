package tessmidi.tool;

import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import javax.sound.midi.InvalidMidiDataException;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Sequence;

/**
 * The command {@code demo [--tempo FACTOR] [FILE.mid...]}. It plays MIDI files through the
 * built-in bus "Bus 1" with the JDK's Sequencer, reads everything back from the bus's input and
 * compares it, message by message, with what the sequencer sent. Without files it plays the three
 * shortest of Debian's openttd-openmsx songs, or a song it makes up if that package is not
 * installed. It prints the events sent, received and mismatched, and the median and 99th
 * percentile of the latency from the output's Receiver.send to the input's receiver. The exit
 * status is 1 if anything was lost or changed. While a song plays, a line every few seconds (one
 * line rewritten in place on a terminal) says where it is and how many events went through.
 */
final class DemoCommand {
    private static final String BUS = "Bus 1";
    private static final File OPENMSX = new File("/usr/share/games/openttd/baseset/openmsx");
    private static final int DEFAULT_SONGS = 3;
    private static final float DEFAULT_TEMPO = 4;
    /** How long the input may stay silent before what has not come is counted as lost. */
    private static final long SETTLE_MILLIS = 2000;
    /** How often, in seconds of the clock, a line says where the demo is when output is not a terminal. */
    private static final long LINE_EVERY_NANOS = 3_000_000_000L;

    private DemoCommand() {}

    private static final class Song {
        final String name;
        final Sequence sequence;

        Song(String name, Sequence sequence) {
            this.name = name;
            this.sequence = sequence;
        }
    }

    static int run(String[] args) throws Exception {
        float tempo = DEFAULT_TEMPO;
        List<Song> songs = new ArrayList<>();
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--tempo")) {
                if (i + 1 == args.length) throw new UsageException("--tempo needs a factor, such as --tempo 4");
                try {
                    tempo = Float.parseFloat(args[++i]);
                } catch (NumberFormatException e) {
                    tempo = -1;
                }
                if (!(tempo > 0 && tempo <= 100)) {
                    throw new UsageException("--tempo takes a factor above 0 and up to 100, such as --tempo 4");
                }
            } else if (args[i].startsWith("-")) {
                throw new UsageException("unknown option " + args[i] + "; demo [--tempo FACTOR] [FILE.mid...]");
            } else {
                File file = new File(args[i]);
                songs.add(new Song(file.getName(), PlayCommand.read(file)));
            }
        }
        if (songs.isEmpty()) songs = defaultSongs();

        MidiDevice input = Devices.input(BUS);
        MidiDevice output = Devices.output(BUS);
        CommandFailure.open(input, BUS);
        try {
            CommandFailure.open(output, BUS);
        } catch (CommandFailure e) {
            input.close();
            throw e;
        }
        try {
            return play(songs, tempo, input, output);
        } catch (MidiUnavailableException e) {
            throw new CommandFailure("cannot play through the JDK Sequencer: " + CommandFailure.reason(e));
        } finally {
            input.close();
            output.close();
        }
    }

    private static int play(List<Song> songs, float tempo, MidiDevice input, MidiDevice output)
            throws MidiUnavailableException, InvalidMidiDataException, InterruptedException {
        EventLog received = new EventLog(null);
        input.getTransmitter().setReceiver(received);
        EventLog sent = new EventLog(output.getReceiver());

        Output.println(String.format("Playing %d MIDI %s through \"%s\" with the JDK Sequencer at %s x tempo",
                songs.size(), songs.size() == 1 ? "file" : "files", BUS, trim(tempo)));
        boolean terminal = PlayCommand.outputIsATerminal();
        String format = "%-28s %8s %8s %9s %11s %12s %12s%n";
        List<Long> allLatencies = new ArrayList<>();
        long totalSent = 0;
        long totalReceived = 0;
        long totalMismatched = 0;
        List<String> rows = new ArrayList<>();
        for (Song song : songs) {
            sent.clear();
            received.clear();
            double seconds = song.sequence.getMicrosecondLength() / 1e6;
            Output.println(
                    String.format("playing %s: %.1f s, %.1f s at this tempo", song.name, seconds, seconds / tempo));
            SequencePlayer.play(song.sequence, sent, tempo, progress(song.name, sent, received, terminal));
            if (terminal) Output.println("");
            received.awaitSize(sent.size(), SETTLE_MILLIS);
            int n = sent.size();
            int m = received.size();
            long mismatched = Math.abs(n - m);
            List<Long> latencies = new ArrayList<>();
            for (int i = 0; i < Math.min(n, m); i++) {
                if (Arrays.equals(sent.message(i), received.message(i))) {
                    latencies.add((received.nanos(i) - sent.nanos(i)) / 1000);
                } else {
                    mismatched++;
                }
            }
            Output.println(String.format(
                    "played %s: %d events sent, %d received, %d mismatched", song.name, n, m, mismatched));
            rows.add(String.format(format, song.name, String.format("%.1f s", seconds), n, m, mismatched,
                    micros(latencies, 50), micros(latencies, 99)));
            allLatencies.addAll(latencies);
            totalSent += n;
            totalReceived += m;
            totalMismatched += mismatched;
        }
        Output.print(String.format(format, "file", "length", "sent", "received", "mismatched", "latency p50", "p99"));
        for (String row : rows) Output.print(row);
        Output.print(String.format(format, "all", "", totalSent, totalReceived, totalMismatched,
                micros(allLatencies, 50), micros(allLatencies, 99)));
        Output.println(totalMismatched == 0 ? "Every event arrived intact and in order."
                                            : totalMismatched + " events were lost or changed.");
        return totalMismatched == 0 ? 0 : 1;
    }

    /**
     * Says what plays, as it plays: the song, where it is, and the events sent and received so far.
     * It writes a line every few seconds, or one line rewritten in place on a terminal.
     */
    private static SequencePlayer.Progress progress(String name, EventLog sent, EventLog received, boolean terminal) {
        long[] nextLine = {System.nanoTime() + LINE_EVERY_NANOS};
        return (at, length) -> {
            String text = String.format("  %s at %5.1f s of %.1f s: %6d events sent, %6d received", name, at / 1e6,
                    length / 1e6, sent.size(), received.size());
            Output.check();  // a reader that went away ends the demo now, not at its next line
            if (terminal) {
                Output.print("\r" + text);
            } else if (System.nanoTime() >= nextLine[0] && at < length) {
                nextLine[0] = System.nanoTime() + LINE_EVERY_NANOS;
                Output.println(text);
            }
        };
    }

    private static List<Song> defaultSongs() throws InvalidMidiDataException, IOException, CommandFailure {
        File[] files = OPENMSX.listFiles((dir, name) -> name.endsWith(".mid"));
        List<Song> songs = new ArrayList<>();
        if (files != null) {
            for (File file : files) songs.add(new Song(file.getName(), PlayCommand.read(file)));
        }
        if (songs.isEmpty()) {
            songs.add(new Song("generated.mid (no openmsx)", generatedSong()));
            return songs;
        }
        songs.sort(Comparator.comparingLong((Song s) -> s.sequence.getMicrosecondLength()).thenComparing(s -> s.name));
        return new ArrayList<>(songs.subList(0, Math.min(DEFAULT_SONGS, songs.size())));
    }

    /** The made-up song, written as a standard MIDI file and read back like the others. */
    private static Sequence generatedSong() throws InvalidMidiDataException, IOException, CommandFailure {
        File file = File.createTempFile("tessmidi-demo-", ".mid");
        try {
            MidiSystem.write(DemoSong.make(), 1, file);
            return PlayCommand.read(file);
        } finally {
            file.delete();
        }
    }

    private static String micros(List<Long> values, int percentile) {
        if (values.isEmpty()) return "-";
        long[] sorted = values.stream().mapToLong(Long::longValue).sorted().toArray();
        int rank = (int) Math.ceil(percentile / 100.0 * sorted.length) - 1;
        return sorted[Math.max(0, rank)] + " us";
    }

    private static String trim(float value) {
        return value == Math.rint(value) ? Integer.toString((int) value) : Float.toString(value);
    }
}
