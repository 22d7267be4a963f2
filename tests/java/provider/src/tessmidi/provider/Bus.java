package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.util.List;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import tessmidi.support.CollectingReceiver;

/**
 * The built-in bus "Bus 1" as MidiSystem shows it, a receiver that collects what arrives, and the
 * bus opened as a loop from its output to its input.
 */
final class Bus {
    static final String NAME = "Bus 1";
    /** Generous: these tests run on loaded machines. */
    static final long WAIT_MILLIS = 20_000;

    private Bus() {}

    /** A new input device on the bus's source. */
    static MidiDevice input() throws MidiUnavailableException {
        return find(true);
    }

    /** A new output device on the bus's destination. */
    static MidiDevice output() throws MidiUnavailableException {
        return find(false);
    }

    private static MidiDevice find(boolean input) throws MidiUnavailableException {
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            if (!info.getName().equals(NAME)) continue;
            MidiDevice device = MidiSystem.getMidiDevice(info);
            if (input ? device.getMaxTransmitters() != 0 : device.getMaxReceivers() != 0) return device;
        }
        assertNotNull(null, NAME + (input ? " input" : " output") + " not listed by MidiSystem");
        return null;
    }

    /**
     * The bus's input and output, both open, with a collector on a transmitter of the input: what
     * goes to {@link #toBus()} comes back to {@link #collector}. Closing it closes both devices.
     */
    static final class Loop implements AutoCloseable {
        final MidiDevice input;
        final MidiDevice output;
        final Collector collector = new Collector();

        Loop() throws MidiUnavailableException {
            input = input();
            output = output();
            input.open();
            try {
                output.open();
                input.getTransmitter().setReceiver(collector);
            } catch (MidiUnavailableException | RuntimeException e) {
                close();
                throw e;
            }
        }

        /** A new receiver of the output. */
        Receiver toBus() throws MidiUnavailableException {
            return output.getReceiver();
        }

        @Override
        public void close() {
            input.close();
            output.close();
        }
    }

    /** Collects every message with its time stamp, and waits for them as generously as the bus's tests do. */
    static final class Collector extends CollectingReceiver {
        /** Waits until {@code count} messages have come (or the generous limit passed); returns them. */
        List<MidiMessage> await(int count) throws InterruptedException {
            return await(count, WAIT_MILLIS);
        }
    }

    /** Any bytes as one message, so that tests can put raw streams (running status...) on the wire. */
    static final class RawMessage extends MidiMessage {
        RawMessage(byte... bytes) {
            super(bytes);
        }

        @Override
        public RawMessage clone() {
            return new RawMessage(getMessage());
        }
    }

    static byte[] bytes(int... values) {
        byte[] result = new byte[values.length];
        for (int i = 0; i < values.length; i++) result[i] = (byte) values[i];
        return result;
    }
}
