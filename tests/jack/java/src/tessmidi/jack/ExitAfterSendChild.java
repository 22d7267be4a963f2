package tessmidi.jack;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import javax.sound.midi.Receiver;
import javax.sound.midi.SysexMessage;

/**
 * Runs in a JVM of its own: opens the JACK destination given, sends a note (so that our output
 * port is live), prints "READY" and waits for a line on standard input; by then the test has
 * stopped the server (SIGSTOP). It sends a SysEx of 1,000 bytes, which waits in our output ring,
 * and ends at once, by System.exit(0) or Runtime.halt(0): the backend reports at the process's
 * exit what it could not send.
 *
 * <p>Arguments: DESTINATION exit|halt
 */
public final class ExitAfterSendChild {
    private ExitAfterSendChild() {}

    public static void main(String[] args) throws Exception {
        Receiver receiver = ChildDevices.openLiveAndSayReady(args[0]);
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8)).readLine();
        byte[] sysex = new byte[1000];
        sysex[0] = (byte) 0xF0;
        sysex[sysex.length - 1] = (byte) 0xF7;
        receiver.send(new SysexMessage(sysex, sysex.length), -1);
        if (args[1].equals("halt")) Runtime.getRuntime().halt(0);
        System.exit(0);
    }
}
