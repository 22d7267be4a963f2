package tessmidi.tool;

import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.Transmitter;
import tessmidi.VirtualPort;
import tessmidi.VirtualPorts;

/**
 * The command {@code monitor NAME}. It prints every message that arrives from the input NAME,
 * decoded, with its time in seconds since the monitor started, until interrupted.
 * {@code monitor --virtual NAME} first makes a virtual destination called NAME, which other
 * programs connect to, and prints where they see it ("published as JACK port tessmidi:NAME"), one
 * line per system. It ends, with exit status 1, once nobody reads its output
 * ({@code monitor NAME | head -3}).
 */
final class MonitorCommand {
    private MonitorCommand() {}

    static int run(String[] args)
            throws UsageException, CommandFailure, MidiUnavailableException, InterruptedException {
        boolean virtual = args.length == 2 && args[0].equals("--virtual");
        if (args.length != 1 && !virtual) {
            throw new UsageException("monitor takes one device name: monitor NAME, or monitor --virtual NAME");
        }
        String name = args[args.length - 1];
        MidiDevice device;
        if (virtual) {
            VirtualPort port;
            try {
                port = VirtualPorts.openDestination(name);
            } catch (MidiUnavailableException e) {
                throw new CommandFailure(
                        "cannot make the virtual destination \"" + name + "\": " + CommandFailure.reason(e));
            }
            for (String published : port.getPublishedNames()) Output.println("published as " + published);
            if (port.getPublishedNames().isEmpty()) Output.println("published as \"" + name + "\"");
            device = port;
        } else {
            device = Devices.input(name);
            CommandFailure.open(device, name);
        }
        Runtime.getRuntime().addShutdownHook(new Thread(device::close, "tessmidi monitor close"));
        Transmitter transmitter;
        try {
            transmitter = device.getTransmitter();
        } catch (MidiUnavailableException e) {
            device.close();
            throw new CommandFailure("cannot listen to \"" + name + "\": " + CommandFailure.reason(e));
        }
        transmitter.setReceiver(new Receiver() {
            @Override
            public void send(MidiMessage message, long timeStamp) {
                String time = timeStamp >= 0 ? String.format("%12.6f", timeStamp / 1e6) : "           -";
                Output.printQuietly(time + "  " + MessageText.of(message));
            }

            @Override
            public void close() {}
        });
        System.err.println("monitoring " + (virtual ? "the virtual destination " : "") + "\"" + name
                + "\"; interrupt (Ctrl-C) to stop");
        try {
            Output.await(0);
        } finally {
            device.close();
        }
        return 0;
    }
}
