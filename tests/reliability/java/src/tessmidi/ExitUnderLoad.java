package tessmidi;

import java.util.Random;
import tessmidi.support.PortIndices;

/**
 * Puts the library under input load and ends the JVM in the middle of it:
 * senders flood the bus, pollers take entries, clients come and go, and
 * after a short random time the JVM ends in the way the first argument
 * names ("exit" from main, "thread-exit" from a poller, "halt"). Whatever
 * the library's threads are doing then, the JVM must end with status 0.
 */
public final class ExitUnderLoad {
    private ExitUnderLoad() {}

    public static void main(String[] args) throws InterruptedException {
        String mode = args[0];
        long seed = Long.parseLong(args[1]);
        Random random = new Random(seed);
        MidiClient client = new MidiClient();
        long source = Bus.source();
        long destination = Bus.destination();
        long clientRef = client.nMIDIClientCreate("exit under load");
        long out = client.nOutputPortCreate(clientRef, "out", 0);
        for (int index = 0; index < PortIndices.FLOWING; index++) {
            long in = client.nInputPortCreate(clientRef, "in", index);
            new MidiInputPort().nPortConnectSource(in, source);
        }
        final long dest = destination;
        final long src = source;
        for (int t = 0; t < PortIndices.FLOWING; t++) {
            int index = t;
            daemon(() -> {
                byte[] note = {(byte) 0x90, 60, 100};
                byte[] sysex = new byte[4000];
                sysex[0] = (byte) 0xF0;
                sysex[sysex.length - 1] = (byte) 0xF7;
                MidiOutputPort output = new MidiOutputPort();
                for (int n = 0;; n++) {
                    if (n % 16 == 0) output.nSendLongMessage(sysex, sysex.length, out, dest);
                    else output.nSendShortMessage(note, note.length, out, dest);
                }
            });
            daemon(() -> {
                MMidiTransmitter transmitter = new MMidiTransmitter();
                while (true) {
                    if (transmitter.nGetMidiData(index) == null) Thread.yield();
                    if (mode.equals("thread-exit") && index == 0 && System.nanoTime() > exitAt) System.exit(0);
                }
            });
        }
        daemon(() -> {
            while (true) {
                long c = client.nMIDIClientCreate("churn");
                long in = client.nInputPortCreate(c, "in", PortIndices.CHURN);
                new MidiInputPort().nPortConnectSource(in, src);
                client.nMIDIClientDispose(c);
            }
        });
        exitAt = System.nanoTime() + (50 + random.nextInt(300)) * 1_000_000L;
        while (System.nanoTime() < exitAt + (mode.equals("thread-exit") ? 60_000_000_000L : 0)) Thread.sleep(1);
        if (mode.equals("halt")) Runtime.getRuntime().halt(0);
        System.exit(0);
    }

    private static volatile long exitAt = Long.MAX_VALUE;

    private static void daemon(Runnable body) {
        Thread thread = new Thread(body);
        thread.setDaemon(true);
        thread.start();
    }
}
