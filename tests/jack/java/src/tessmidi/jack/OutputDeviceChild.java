package tessmidi.jack;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.Receiver;

/**
 * Runs in a JVM of its own and drives the output device of one JACK destination by the lines of
 * its standard input: "open" opens it (prints "opened"), hex bytes send one short message through
 * its receiver, "close" closes the device (prints "closed" once close() returned). Ends at the end
 * of its input.
 *
 * <p>Argument: DESTINATION
 */
public final class OutputDeviceChild {
    private OutputDeviceChild() {}

    public static void main(String[] args) throws Exception {
        MidiDevice output = ChildDevices.destination(args[0]);
        System.out.println("ready");
        Receiver receiver = null;
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null;) {
            if (line.equals("open")) {
                output.open();
                receiver = output.getReceiver();
                System.out.println("opened");
            } else if (line.equals("close")) {
                output.close();
                System.out.println("closed");
            } else {
                String[] hex = line.trim().split(" +");
                byte[] bytes = new byte[hex.length];
                for (int i = 0; i < hex.length; i++) bytes[i] = (byte) Integer.parseInt(hex[i], 16);
                receiver.send(new RawMessage(bytes), -1);
            }
        }
    }

    private static final class RawMessage extends MidiMessage {
        RawMessage(byte[] bytes) {
            super(bytes);
        }

        @Override
        public Object clone() {
            return new RawMessage(getMessage());
        }
    }
}
