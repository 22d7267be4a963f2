package tessmidi.jack;

import java.io.ByteArrayOutputStream;
import java.util.List;
import java.util.concurrent.TimeUnit;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;
import javax.sound.midi.SysexMessage;
import tessmidi.support.CollectingReceiver;

/**
 * Runs in a JVM of its own: Java to JACK to Java. It sends to a JACK destination and listens to
 * a quiet JACK source through tessmidi's devices, connects its own JACK output port to its own
 * JACK input port with jack_connect, then sends SysEx of each size given and checks that each
 * comes back whole. Prints "ok SIZE" for each; exits 0 when all came back.
 *
 * <p>Arguments: SOURCE DESTINATION SIZE...
 */
public final class SysexLoop {
    private SysexLoop() {}

    public static void main(String[] args) throws Exception {
        MidiDevice input = find(args[0], true);
        MidiDevice output = find(args[1], false);
        input.open();
        output.open();
        CollectingReceiver collector = new CollectingReceiver();
        input.getTransmitter().setReceiver(collector);
        Receiver receiver = output.getReceiver();
        // The first send opens our JACK output port; then loop it into our input port.
        SysexMessage probe = sysex(8);
        receiver.send(probe, -1);
        String ourOutput = ourPortConnectedTo(args[1]);
        String ourInput = ourPortConnectedTo(args[0]);
        if (ourOutput == null || ourInput == null) fail("our JACK ports not found");
        if (run("jack_connect", ourOutput, ourInput) != 0) fail("jack_connect " + ourOutput + " " + ourInput);
        boolean looped = false;
        for (int attempt = 0; attempt < 30 && !looped; attempt++) {
            receiver.send(probe, -1);
            looped = collector.await(1, 1000).size() > 0;
        }
        if (!looped) fail("nothing came back through the loop");
        // Stray probes still on their way come late on a loaded machine: wait until none has
        // come for a while.
        int seen;
        do {
            seen = collector.messages().size();
            Thread.sleep(300);
        } while (collector.messages().size() != seen);
        collector.clear();

        int failures = 0;
        for (int i = 2; i < args.length; i++) {
            int size = Integer.parseInt(args[i]);
            SysexMessage message = sysex(size);
            receiver.send(message, -1);
            List<MidiMessage> received = collector.await(1, 60_000);
            Thread.sleep(50);
            received = collector.messages();
            collector.clear();
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            for (MidiMessage m : received) bytes.write(m.getMessage(), 0, m.getLength());
            if (received.size() == 1 && java.util.Arrays.equals(bytes.toByteArray(), message.getMessage())) {
                System.out.println("ok " + size);
            } else {
                System.out.println("FAILED " + size + ": " + received.size() + " messages, " + bytes.size() + " bytes");
                failures++;
            }
        }
        input.close();
        output.close();
        System.exit(failures == 0 ? 0 : 1);
    }

    static SysexMessage sysex(int size) throws Exception {
        byte[] bytes = new byte[size];
        bytes[0] = (byte) 0xF0;
        for (int i = 1; i < size - 1; i++) bytes[i] = (byte) ((i * 13 + i / 127) & 0x7F);
        bytes[size - 1] = (byte) 0xF7;
        return new SysexMessage(bytes, size);
    }

    private static MidiDevice find(String name, boolean input) throws Exception {
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            if (!info.getName().equals(name)) continue;
            MidiDevice device = MidiSystem.getMidiDevice(info);
            if (input ? device.getMaxTransmitters() != 0 : device.getMaxReceivers() != 0) return device;
        }
        fail("no device " + name);
        return null;
    }

    /**
     * The port of one of our JACK clients connected to {@code port}: they are named after this
     * program's main class, "SysexLoop" and "SysexLoop out".
     */
    private static String ourPortConnectedTo(String port) throws Exception {
        for (int attempt = 0; attempt < 100; attempt++) {
            Process lsp =
                    new ProcessBuilder("jack_lsp", "-c", port).redirectError(ProcessBuilder.Redirect.DISCARD).start();
            String text = new String(lsp.getInputStream().readAllBytes());
            lsp.waitFor(30, TimeUnit.SECONDS);
            for (String line : text.split("\n")) {
                if (line.startsWith("   ") && line.trim().startsWith("SysexLoop")) return line.trim();
            }
            Thread.sleep(50);
        }
        return null;
    }

    private static int run(String... command) throws Exception {
        Process process = new ProcessBuilder(command)
                                  .redirectError(ProcessBuilder.Redirect.DISCARD)
                                  .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                                  .start();
        return process.waitFor(30, TimeUnit.SECONDS) ? process.exitValue() : -1;
    }

    private static void fail(String why) {
        System.out.println("FAILED " + why);
        System.exit(2);
    }
}
