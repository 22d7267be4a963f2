package tessmidi.jack;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import javax.sound.midi.Receiver;
import javax.sound.midi.SysexMessage;
import tessmidi.support.LoggedWarnings;

/**
 * Runs in a JVM of its own: makes the JACK backend report a line, and prints what reached a
 * java.util.logging handler on the logger "tessmidi" as "LOGGED LEVEL MESSAGE".
 *
 * <p>It opens the JACK destination given, sends a note (so that our output port is live), prints
 * "READY" and waits for a line on standard input: by then the test has stopped the server
 * (SIGSTOP), so a SysEx larger than our output ring cannot go out, and after its stall the backend
 * reports the bytes not sent. It prints "DONE" once its handler got that line or 3 s after the send, and
 * exits when its standard input ends (the test resumes the server first, so the backend can leave
 * it).
 *
 * <p>Arguments: DESTINATION
 */
public final class StalledSendChild {
    private StalledSendChild() {}

    public static void main(String[] args) throws Exception {
        CountDownLatch jackLine = new CountDownLatch(1);
        LoggedWarnings.onEach(record -> {
            System.out.println("LOGGED " + record.getLevel() + " " + record.getMessage());
            System.out.flush();
            if (record.getMessage().startsWith("tessmidi jack:")) jackLine.countDown();
        });

        Receiver receiver = ChildDevices.openLiveAndSayReady(args[0]);

        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        in.readLine();
        byte[] sysex = new byte[300_000];
        sysex[0] = (byte) 0xF0;
        sysex[sysex.length - 1] = (byte) 0xF7;
        receiver.send(new SysexMessage(sysex, sysex.length), -1);
        // The backend reported before send returned; the logging thread hands it on at once.
        jackLine.await(3, TimeUnit.SECONDS);
        System.out.println("DONE");
        System.out.flush();
        while (in.readLine() != null) {
            // until the test closes our input
        }
        System.exit(0);
    }
}
