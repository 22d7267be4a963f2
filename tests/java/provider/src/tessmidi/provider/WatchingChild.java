package tessmidi.provider;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;
import tessmidi.DeviceWatcher;
import tessmidi.VirtualPort;
import tessmidi.VirtualPorts;

/**
 * Runs in a JVM of its own: a device listener, a virtual source that a thread keeps sending
 * through and a virtual destination, all left open; then, with argument "exit", System.exit(3)
 * in the middle of it, else main returns. Prints "heard" once the listener heard both ports.
 */
public final class WatchingChild {
    private WatchingChild() {}

    public static void main(String[] args) throws Exception {
        CountDownLatch heard = new CountDownLatch(2);
        DeviceWatcher.addListener(new DeviceWatcher.Listener() {
            @Override
            public void deviceAdded(MidiDevice.Info info) {
                if (info.getName().startsWith("child ")) heard.countDown();
            }

            @Override
            public void deviceRemoved(MidiDevice.Info info) {}
        });
        VirtualPort source = VirtualPorts.openSource("child source");
        VirtualPorts.openDestination("child destination");
        if (heard.await(20, TimeUnit.SECONDS)) System.out.println("heard");
        Receiver receiver = source.getReceiver();
        Thread sender = new Thread(() -> {
            try {
                for (int i = 0;; i++) receiver.send(new ShortMessage(ShortMessage.NOTE_ON, 0, i & 0x7F, 1), -1);
            } catch (Exception closed) {
                // the port went at exit
            }
        }, "child sender");
        sender.setDaemon(true);
        sender.start();
        Thread.sleep(200);
        if (args.length > 0 && args[0].equals("exit")) System.exit(3);
    }
}
