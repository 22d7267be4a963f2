package tessmidi.provider;

import java.util.Arrays;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.SysexMessage;

/**
 * Run in a child JVM by LibraryLoadingTest: sends a SysEx that never ends (200 MB of data bytes
 * after its F0) through the bus, then a note-on, and prints what arrived and whether the heap in
 * use after a collection stayed the same from the first 50 MB on.
 */
public final class EndlessSysexChild {
    private static final int PIECE = 1 << 20;

    private EndlessSysexChild() {}

    public static void main(String[] args) throws Exception {
        MidiDevice input = Bus.input();
        MidiDevice output = Bus.output();
        input.open();
        output.open();
        int[] sysex = new int[1];
        boolean[] note = new boolean[1];
        Object arrived = new Object();
        input.getTransmitter().setReceiver(new Receiver() {
            @Override
            public void send(MidiMessage message, long timeStamp) {
                synchronized (arrived) {
                    if (message instanceof SysexMessage) sysex[0]++;
                    if (message.getStatus() == ShortMessage.NOTE_ON) note[0] = true;
                    arrived.notifyAll();
                }
            }

            @Override
            public void close() {}
        });
        Receiver toBus = output.getReceiver();
        byte[] piece = new byte[PIECE + 1];
        Arrays.fill(piece, (byte) 0x11);
        piece[0] = (byte) 0xF0;
        toBus.send(new SysexMessage(piece, piece.length), -1);
        piece[0] = (byte) 0xF7;  // continuations: their data bytes follow on the wire
        long heapAt50 = 0;
        for (int megabytes = 1; megabytes < 200; megabytes++) {
            toBus.send(new SysexMessage(piece, piece.length), -1);
            if (megabytes == 50) heapAt50 = heapInUse();
        }
        toBus.send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100), -1);
        synchronized (arrived) {
            long deadline = System.currentTimeMillis() + Bus.WAIT_MILLIS;
            while (!note[0] && System.currentTimeMillis() < deadline) arrived.wait(100);
        }
        long heapAtEnd = heapInUse();
        System.out.println("note after it: " + note[0]);
        System.out.println("sysex delivered: " + sysex[0]);
        System.out.println("heap flat: " + (heapAtEnd <= heapAt50 + (4 << 20)) + " (" + heapAt50 + " then " + heapAtEnd
                + " bytes)");
        input.close();
        output.close();
    }

    private static long heapInUse() {
        Runtime runtime = Runtime.getRuntime();
        System.gc();
        return runtime.totalMemory() - runtime.freeMemory();
    }
}
