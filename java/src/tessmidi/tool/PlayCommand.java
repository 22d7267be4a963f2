package tessmidi.tool;

import java.io.File;
import java.io.IOException;
import javax.sound.midi.InvalidMidiDataException;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Sequence;

/** {@code play FILE.mid NAME}: plays a standard MIDI file in real time to the output NAME. */
final class PlayCommand {
    private PlayCommand() {}

    static int run(String[] args) throws UsageException, MidiUnavailableException, InterruptedException {
        if (args.length != 2) throw new UsageException("play takes a file and a device name: play FILE.mid NAME");
        Sequence sequence = read(new File(args[0]));
        MidiDevice device = Devices.output(args[1]);
        device.open();
        try {
            String name = new File(args[0]).getName();
            SequencePlayer.play(sequence, device.getReceiver(), 1.0f, (at, length) ->
                    System.out.printf("\rplaying %s to \"%s\": %6.1f s of %.1f s", name, args[1], at / 1e6, length / 1e6));
            System.out.println();
        } catch (InvalidMidiDataException e) {
            throw new UsageException(args[0] + ": " + e.getMessage());
        } finally {
            device.close();
        }
        return 0;
    }

    static Sequence read(File file) throws UsageException {
        try {
            return MidiSystem.getSequence(file);
        } catch (IOException e) {
            throw new UsageException("cannot read " + file + ": " + e.getMessage());
        } catch (InvalidMidiDataException e) {
            throw new UsageException(file + " is not a standard MIDI file: " + e.getMessage());
        }
    }
}
