package tessmidi;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.Transmitter;

/**
 * What input and output devices share: the open state, the microsecond position (counted from
 * the latest open) and the receivers or transmitters that closing the device closes.
 *
 * <p>There is one device per endpoint, shared by the whole program, and its opening follows the
 * MidiDevice rules: open() opens it explicitly; MidiSystem.getReceiver() and getTransmitter()
 * open it implicitly, and closing the last receiver or transmitter obtained that way closes it
 * again, unless it was also opened explicitly; close() always closes it, for everyone, with every
 * receiver and transmitter it has.
 */
abstract class EndpointDevice implements MidiDevice {
    private final EndpointInfo info;
    private volatile boolean open;
    private volatile long openedAtNanos;
    private boolean explicitlyOpen;  // guarded by this
    private int implicitUsers;  // guarded by this

    final List<Receiver> receivers = new CopyOnWriteArrayList<>();
    final List<Transmitter> transmitters = new CopyOnWriteArrayList<>();

    EndpointDevice(EndpointInfo info) {
        this.info = info;
    }

    EndpointInfo endpoint() {
        return info;
    }

    @Override
    public final Info getDeviceInfo() {
        return info;
    }

    @Override
    public final synchronized void open() throws MidiUnavailableException {
        openIfClosed();
        explicitlyOpen = true;
    }

    /**
     * MidiSystem.getReceiver() and getTransmitter() open the device they pick implicitly: it stays
     * open until the last receiver or transmitter obtained that way is closed, unless open() was
     * called too. MidiSystem does that through an interface of the JDK's own devices, which a
     * provider outside the JDK cannot implement, so the devices recognise those two callers.
     */
    final boolean openImplicitlyIfMidiSystemAsks(String midiSystemMethod) throws MidiUnavailableException {
        if (!calledFromMidiSystem(midiSystemMethod)) return false;
        synchronized (this) {
            openIfClosed();
            implicitUsers++;
        }
        return true;
    }

    /**
     * A receiver or transmitter that opened the device implicitly was closed. The last one closes
     * the device, unless open() was called too. (After an explicit close there are none left: the
     * close closed them.) Under the lock, so that no implicit open slips in between.
     */
    final synchronized void implicitUserClosed() {
        if (open && --implicitUsers == 0 && !explicitlyOpen) close();
    }

    private void openIfClosed() throws MidiUnavailableException {
        if (open) return;
        NativeLibrary.load();
        if (!Endpoints.isPresent(info)) {
            throw new MidiUnavailableException("tessmidi: \"" + info.getName() + "\" is no longer present");
        }
        openedAtNanos = System.nanoTime();
        openEndpoint();
        open = true;
    }

    private static boolean calledFromMidiSystem(String method) {
        StackTraceElement[] stack = new Throwable().getStackTrace();
        // [0] here, [1] openImplicitlyIfMidiSystemAsks, [2] getReceiver or getTransmitter, [3] the caller
        for (int i = 3; i < Math.min(stack.length, 6); i++) {
            if (stack[i].getClassName().equals("javax.sound.midi.MidiSystem")) {
                return stack[i].getMethodName().equals(method);
            }
        }
        return false;
    }

    @Override
    public final void close() {
        List<Receiver> closingReceivers;
        List<Transmitter> closingTransmitters;
        synchronized (this) {
            if (!open) return;
            open = false;
            explicitlyOpen = false;
            implicitUsers = 0;
            closeEndpoint();
            // Those of this opening only: a thread may open the device again right after the lock.
            closingReceivers = new ArrayList<>(receivers);
            closingTransmitters = new ArrayList<>(transmitters);
        }
        // Outside the lock: closing them calls back into this device.
        for (Receiver receiver : closingReceivers) receiver.close();
        for (Transmitter transmitter : closingTransmitters) transmitter.close();
    }

    @Override
    public final boolean isOpen() {
        return open;
    }

    /** Microseconds since the device was opened, or -1 while it is closed. */
    @Override
    public final long getMicrosecondPosition() {
        return open ? (System.nanoTime() - openedAtNanos) / 1000 : -1;
    }

    /**
     * The microsecond position that the device had at that System.nanoTime() (0 for a time before
     * the open), -1 while closed.
     */
    final long microsecondsAt(long nanos) {
        return open ? Math.max(0, (nanos - openedAtNanos) / 1000) : -1;
    }

    /** The System.nanoTime() at which the device has that microsecond position. */
    final long nanoTimeAt(long microseconds) {
        return openedAtNanos + microseconds * 1000;
    }

    @Override
    public final List<Receiver> getReceivers() {
        return Collections.unmodifiableList(new ArrayList<>(receivers));
    }

    @Override
    public final List<Transmitter> getTransmitters() {
        return Collections.unmodifiableList(new ArrayList<>(transmitters));
    }

    @Override
    public String toString() {
        return info.getName() + (info.direction == EndpointInfo.Direction.SOURCE ? " (in)" : " (out)");
    }

    abstract void openEndpoint() throws MidiUnavailableException;

    abstract void closeEndpoint();
}
