package tessmidi;

import tessmidi.support.PortIndices;

/**
 * Sends to the bus, polls and counts on several threads, and exits the
 * process in the middle of it all. Argument: how many milliseconds to let
 * it run, and whether anyone polls.
 */
public final class ExitWhileFlowingChild {
    private ExitWhileFlowingChild() {}

    private static Thread daemon(Runnable body) {
        Thread thread = new Thread(body);
        thread.setDaemon(true);
        thread.start();
        return thread;
    }

    public static void main(String[] args) throws InterruptedException {
        int millis = Integer.parseInt(args[0]);
        boolean polling = Boolean.parseBoolean(args[1]);
        MidiClient clients = new MidiClient();
        MidiEndpoint endpoint = new MidiEndpoint();
        long source = Bus.source();
        long client = clients.nMIDIClientCreate("exit while flowing");
        for (int index = 0; index < PortIndices.FLOWING; index++) {
            new MidiInputPort().nPortConnectSource(clients.nInputPortCreate(client, "in", index), source);
        }
        long out = clients.nOutputPortCreate(client, "out", 0);
        final long to = Bus.destination();
        MidiOutputPort output = new MidiOutputPort();
        daemon(() -> {
            byte[] note = {(byte) 0x90, 60, 100};
            for (;;) output.nSendShortMessage(note, 3, out, to);
        });
        daemon(() -> {
            byte[] sysex = new byte[33_000];
            sysex[0] = (byte) 0xF0;
            sysex[sysex.length - 1] = (byte) 0xF7;
            for (;;) output.nSendLongMessage(sysex, sysex.length, out, to);
        });
        MMidiTransmitter transmitter = new MMidiTransmitter();
        if (polling) {
            for (int index = 0; index < PortIndices.FLOWING; index++) {
                final int mine = index;
                daemon(() -> {
                    for (;;) transmitter.nGetMidiData(mine);
                });
            }
        }
        daemon(() -> {
            for (int index = 0;; index = (index + 1) % PortIndices.COUNT) transmitter.nGetMidiCount(index);
        });
        daemon(() -> {
            for (;;) endpoint.nGetStringProperty(client, "name", null);
        });
        Thread.sleep(millis);
        System.exit(0);
    }
}
