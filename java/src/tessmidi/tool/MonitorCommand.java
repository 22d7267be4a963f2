package tessmidi.tool;

import java.util.concurrent.CountDownLatch;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.Transmitter;

/**
 * {@code monitor NAME}: prints every message that arrives from the input NAME, decoded, with its
 * time in seconds since the monitor started, until interrupted.
 */
final class MonitorCommand {
    private MonitorCommand() {}

    static int run(String[] args) throws UsageException, CommandFailure, MidiUnavailableException,
            InterruptedException {
        if (args.length != 1) throw new UsageException("monitor takes one device name: monitor NAME");
        MidiDevice device = Devices.input(args[0]);
        CommandFailure.open(device, args[0]);
        Runtime.getRuntime().addShutdownHook(new Thread(device::close, "tessmidi monitor close"));
        Transmitter transmitter;
        try {
            transmitter = device.getTransmitter();
        } catch (MidiUnavailableException e) {
            device.close();
            throw new CommandFailure("cannot listen to \"" + args[0] + "\": " + CommandFailure.reason(e));
        }
        transmitter.setReceiver(new Receiver() {
            @Override
            public void send(MidiMessage message, long timeStamp) {
                String time = timeStamp >= 0 ? String.format("%12.6f", timeStamp / 1e6) : "           -";
                System.out.println(time + "  " + MessageText.of(message));
            }

            @Override
            public void close() {}
        });
        System.err.println("monitoring \"" + args[0] + "\"; interrupt (Ctrl-C) to stop");
        try {
            new CountDownLatch(1).await();
        } finally {
            device.close();
        }
        return 0;
    }
}
