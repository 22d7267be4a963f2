package tessmidi.jack;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.Receiver;

/**
 * Runs in a JVM of its own: opens the JACK source given as an input device and, once 200 messages
 * have come, prints "EXITING" and calls System.exit(0) while the source goes on sending.
 *
 * <p>Argument: SOURCE
 */
public final class ExitWhileReceivingChild {
    private ExitWhileReceivingChild() {}

    public static void main(String[] args) throws Exception {
        MidiDevice input = ChildDevices.source(args[0]);
        input.open();
        CountDownLatch enough = new CountDownLatch(200);
        input.getTransmitter().setReceiver(new Receiver() {
            @Override
            public void send(MidiMessage message, long timeStamp) {
                enough.countDown();
            }

            @Override
            public void close() {}
        });
        if (!enough.await(30, TimeUnit.SECONDS)) {
            System.out.println("TOO FEW MESSAGES");
            System.exit(1);
        }
        System.out.println("EXITING");
        System.out.flush();
        System.exit(0);
    }
}
