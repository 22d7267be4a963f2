package tessmidi.jack;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import javax.sound.midi.Receiver;
import javax.sound.midi.SysexMessage;
import tessmidi.VirtualPort;
import tessmidi.VirtualPorts;

/**
 * Runs in a JVM of its own: opens a virtual source, prints where it was published ("published as
 * ..." lines, then "ready"), and sends what each line of standard input asks for: hex bytes of
 * one short message, or "sysex N" for a SysEx of N bytes (F0, then i & 0x7F, then F7). Prints
 * "sent" after each. Ends at "close" or at the end of its input, closing the port.
 *
 * <p>Argument: NAME
 */
public final class VirtualSourceChild {
    private VirtualSourceChild() {}

    public static void main(String[] args) throws Exception {
        VirtualPort source = VirtualPorts.openSource(args[0]);
        for (String published : source.getPublishedNames()) System.out.println("published as " + published);
        System.out.println("ready");
        Receiver receiver = source.getReceiver();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null && !line.equals("close");) {
            if (line.startsWith("sysex ")) {
                byte[] bytes = sysex(Integer.parseInt(line.substring(6)));
                receiver.send(new SysexMessage(bytes, bytes.length), -1);
            } else {
                String[] hex = line.trim().split(" +");
                byte[] bytes = new byte[hex.length];
                for (int i = 0; i < hex.length; i++) bytes[i] = (byte) Integer.parseInt(hex[i], 16);
                receiver.send(new RawMessage(bytes), -1);
            }
            System.out.println("sent");
        }
        source.close();
        System.out.println("closed");
    }

    static byte[] sysex(int length) {
        byte[] bytes = new byte[length];
        for (int i = 1; i < length - 1; i++) bytes[i] = (byte) (i & 0x7F);
        bytes[0] = (byte) 0xF0;
        bytes[length - 1] = (byte) 0xF7;
        return bytes;
    }

    private static final class RawMessage extends javax.sound.midi.MidiMessage {
        RawMessage(byte[] bytes) {
            super(bytes);
        }

        @Override
        public Object clone() {
            return new RawMessage(getMessage());
        }
    }
}
