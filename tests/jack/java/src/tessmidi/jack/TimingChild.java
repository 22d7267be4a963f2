package tessmidi.jack;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.logging.Level;
import java.util.logging.Logger;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiEvent;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;
import javax.sound.midi.Sequence;
import javax.sound.midi.Sequencer;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.Track;
import tessmidi.VirtualPort;
import tessmidi.VirtualPorts;
import tessmidi.support.LoggedWarnings;

/**
 * Runs in a JVM of its own against a JACK server, for the tests of time stamps.
 *
 * <p>{@code record SOURCE}: records from the input device of SOURCE with the JDK's Sequencer (480
 * ticks a quarter, 120 bpm) until a line "stop" comes on standard input, then prints "TICK HEX" for
 * each recorded note and "end".
 *
 * <p>{@code send DESTINATION COUNT SPACING-MS AHEAD-MS}: plays COUNT notes SPACING-MS apart through
 * the output device of DESTINATION, each sent with its time stamp, in bursts AHEAD-MS ahead of
 * their time; prints "sent" when the last is due.
 *
 * <p>{@code virtual NAME COUNT SPACING-MS AHEAD-MS}: opens a virtual source called NAME, prints
 * "published as ..." for each of its names and "ready", and at a line "go" on standard input
 * plays the notes as {@code send} does, through the virtual source's receiver.
 *
 * <p>{@code close-early NAME AHEAD-MS}: opens a virtual source as {@code virtual} does, and at "go"
 * sends one note stamped AHEAD-MS ahead, closes the source at once and prints "closed"; then
 * prints each line that the logger {@code tessmidi} is given as "log LINE" until "exit".
 */
public final class TimingChild {
    /** Held, so that the logger keeps its level (LogManager holds loggers weakly). */
    private static final Logger LOGGER = Logger.getLogger("tessmidi");

    private TimingChild() {}

    static MidiDevice device(String name, boolean input) throws Exception {
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            MidiDevice device = MidiSystem.getMidiDevice(info);
            boolean fits = input ? device.getMaxTransmitters() != 0 : device.getMaxReceivers() != 0;
            if (fits && info.getName().equals(name)) return device;
        }
        throw new AssertionError("no device " + name);
    }

    public static void main(String[] args) throws Exception {
        if (args[0].equals("record")) {
            record(device(args[1], true));
        } else if (args[0].equals("virtual") || args[0].equals("close-early")) {
            LOGGER.setLevel(Level.INFO);
            LoggedWarnings.onEach(record -> System.out.println("log " + record.getMessage()));
            VirtualPort source = VirtualPorts.openSource(args[1]);
            for (String published : source.getPublishedNames()) System.out.println("published as " + published);
            System.out.println("ready");
            BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
            awaitLine(in, "go");
            if (args[0].equals("virtual")) {
                play(source, Integer.parseInt(args[2]), Integer.parseInt(args[3]), Integer.parseInt(args[4]));
                source.close();
            } else {
                source.getReceiver().send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100),
                        source.getMicrosecondPosition() + Long.parseLong(args[2]) * 1000);
                source.close();
                System.out.println("closed");
                awaitLine(in, "exit");
            }
        } else {
            MidiDevice output = device(args[1], false);
            output.open();
            System.out.println("ready");
            play(output, Integer.parseInt(args[2]), Integer.parseInt(args[3]), Integer.parseInt(args[4]));
            output.close();
        }
    }

    private static void awaitLine(BufferedReader in, String wanted) throws Exception {
        for (String line; (line = in.readLine()) != null && !line.equals(wanted);) {
        }
    }

    private static void record(MidiDevice input) throws Exception {
        Sequencer sequencer = MidiSystem.getSequencer(false);
        sequencer.open();
        Sequence sequence = new Sequence(Sequence.PPQ, 480);
        Track track = sequence.createTrack();
        sequencer.setSequence(sequence);
        sequencer.setTempoInBPM(120);
        sequencer.recordEnable(track, -1);
        input.open();
        input.getTransmitter().setReceiver(sequencer.getReceiver());
        sequencer.startRecording();
        System.out.println("ready");
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null && !line.equals("stop");) {
        }
        sequencer.stopRecording();
        for (int i = 0; i < track.size(); i++) {
            MidiEvent event = track.get(i);
            MidiMessage message = event.getMessage();
            if (!(message instanceof ShortMessage)) continue;
            StringBuilder hex = new StringBuilder();
            for (int b = 0; b < message.getLength(); b++) hex.append(String.format("%02x", message.getMessage()[b]));
            System.out.println(event.getTick() + " " + hex);
        }
        System.out.println("end");
        input.close();
        sequencer.close();
    }

    /** Plays the notes through an open device's receiver, each with its time stamp on the device's clock. */
    private static void play(MidiDevice output, int count, int spacingMillis, int aheadMillis) throws Exception {
        Receiver receiver = output.getReceiver();
        // The first note well ahead, so that the first burst is in time.
        long first = output.getMicrosecondPosition() + 2L * aheadMillis * 1000;
        int sent = 0;
        while (sent < count) {
            long horizon = output.getMicrosecondPosition() + aheadMillis * 1000L;
            while (sent < count && first + sent * spacingMillis * 1000L <= horizon) {
                receiver.send(new ShortMessage(ShortMessage.NOTE_ON, 0, sent % 128, 1 + sent / 128),
                        first + sent * spacingMillis * 1000L);
                sent++;
            }
            Thread.sleep(aheadMillis / 2);
        }
        while (output.getMicrosecondPosition() < first + count * spacingMillis * 1000L) Thread.sleep(10);
        Thread.sleep(200);
        System.out.println("sent");
    }
}
