package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiDeviceReceiver;
import javax.sound.midi.MidiDeviceTransmitter;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * The MidiDevice rules for explicit opening (open, close) and implicit opening (a receiver or
 * transmitter from MidiSystem.getReceiver() or getTransmitter()), mixed on the one device of the
 * bus's destination and on that of its source. With only the bus as a port, MidiSystem picks the
 * bus for both.
 */
class OpeningRulesTest {
    enum Side {
        OUTPUT,
        INPUT;

        MidiDevice device() throws Exception {
            return this == OUTPUT ? Bus.output() : Bus.input();
        }

        /** A receiver or transmitter that opens the device implicitly. */
        AutoCloseable implicitUser() throws Exception {
            AutoCloseable user = this == OUTPUT ? MidiSystem.getReceiver() : MidiSystem.getTransmitter();
            MidiDevice device = this == OUTPUT ? ((MidiDeviceReceiver) user).getMidiDevice()
                                               : ((MidiDeviceTransmitter) user).getMidiDevice();
            assertSame(device(), device, "MidiSystem picked another device");
            return user;
        }

        /** One taken from the device itself, which opens nothing. */
        AutoCloseable directUser() throws Exception {
            return this == OUTPUT ? device().getReceiver() : device().getTransmitter();
        }

        int users() throws Exception {
            return this == OUTPUT ? device().getReceivers().size() : device().getTransmitters().size();
        }
    }

    @AfterEach
    void closeBoth() throws Exception {
        Bus.output().close();
        Bus.input().close();
    }

    @ParameterizedTest
    @EnumSource(Side.class)
    void implicitOpeningLastsUntilTheLastImplicitUserCloses(Side side) throws Exception {
        MidiDevice device = side.device();
        AutoCloseable first = side.implicitUser();
        AutoCloseable second = side.implicitUser();
        assertTrue(device.isOpen());
        first.close();
        assertTrue(device.isOpen());
        first.close();  // twice counts once
        assertTrue(device.isOpen());
        second.close();
        assertFalse(device.isOpen());
    }

    @ParameterizedTest
    @EnumSource(Side.class)
    void aUserTakenFromTheDeviceItselfNeitherOpensNorCloses(Side side) throws Exception {
        MidiDevice device = side.device();
        AutoCloseable direct = side.directUser();
        assertFalse(device.isOpen());
        direct.close();
        device.open();
        side.directUser().close();
        assertTrue(device.isOpen());
    }

    @ParameterizedTest
    @EnumSource(Side.class)
    void afterAnExplicitOpenOnlyAnExplicitCloseCloses(Side side) throws Exception {
        MidiDevice device = side.device();
        // explicit before implicit
        device.open();
        side.implicitUser().close();
        assertTrue(device.isOpen());
        device.close();
        assertFalse(device.isOpen());
        // and implicit before explicit
        AutoCloseable user = side.implicitUser();
        device.open();
        user.close();
        assertTrue(device.isOpen());
        device.close();
        assertFalse(device.isOpen());
    }

    @ParameterizedTest
    @EnumSource(Side.class)
    void anExplicitCloseClosesAnImplicitlyOpenedDeviceForGood(Side side) throws Exception {
        MidiDevice device = side.device();
        AutoCloseable user = side.implicitUser();
        AutoCloseable other = side.implicitUser();
        device.close();
        assertFalse(device.isOpen());
        assertEquals(0, side.users(), "the close closes every receiver and transmitter");
        if (user instanceof Receiver) {
            ShortMessage note = new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100);
            assertThrows(IllegalStateException.class, () -> ((Receiver) user).send(note, -1));
        }
        // A later implicit close has no effect, not even on a new opening.
        device.open();
        user.close();
        other.close();
        assertTrue(device.isOpen());
        device.close();
        // A new implicit opening counts from zero.
        AutoCloseable fresh = side.implicitUser();
        assertTrue(device.isOpen());
        fresh.close();
        assertFalse(device.isOpen());
    }

    /** Each opening has its own output port: sends racing the closes fail as closed, or go. */
    @Test
    void sendsRacingOpensAndClosesEitherGoOrFailAsClosed() throws Exception {
        MidiDevice device = Bus.output();
        ShortMessage note = new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100);
        AtomicBoolean stop = new AtomicBoolean();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        AtomicLong sent = new AtomicLong();
        Thread sender = new Thread(() -> {
            while (!stop.get()) {
                try (Receiver receiver = device.getReceiver()) {
                    receiver.send(note, -1);
                    sent.incrementAndGet();
                } catch (IllegalStateException closed) {
                    // the device was closed under the send
                } catch (Throwable t) {
                    failure.compareAndSet(null, t);
                }
            }
        }, "racing sender");
        sender.start();
        for (int round = 0; round < 300; round++) {
            device.open();
            Thread.sleep(0, 200_000);
            device.close();
        }
        stop.set(true);
        sender.join();
        if (failure.get() != null) throw new AssertionError(failure.get());
        assertTrue(sent.get() > 0, "no send went between the closes");
    }
}
