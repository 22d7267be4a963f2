package tessmidi.tool;

import java.util.concurrent.atomic.AtomicLong;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;

/**
 * The command {@code thru IN OUT}. It passes every message that arrives from the input IN on to
 * the output OUT, as it comes, until interrupted, and then says how many it passed.
 */
final class ThruCommand {
    private ThruCommand() {}

    static int run(String[] args) throws UsageException, MidiUnavailableException, InterruptedException {
        if (args.length != 2) throw new UsageException("thru takes an input and an output: thru IN OUT");
        MidiDevice in = Devices.input(args[0]);
        MidiDevice out = Devices.output(args[1]);
        out.open();
        Receiver receiver = out.getReceiver();
        AtomicLong passed = new AtomicLong();
        in.open();
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            in.close();
            out.close();
            System.err.println("passed " + passed.get() + " messages");
        }, "tessmidi thru close"));
        in.getTransmitter().setReceiver(new Receiver() {
            @Override
            public void send(MidiMessage message, long timeStamp) {
                receiver.send(message, -1);
                passed.incrementAndGet();
            }

            @Override
            public void close() {}
        });
        System.err.println("passing \"" + args[0] + "\" on to \"" + args[1] + "\"; interrupt (Ctrl-C) to stop");
        Output.await(0);
        return 0;
    }
}
