package tessmidi;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiDeviceReceiver;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.Transmitter;

/**
 * The base of every device in this package, both the input and output devices of the endpoints
 * and the virtual ports. It holds the open state, the microsecond position (counted from the
 * latest open), the receivers or transmitters that closing the device closes, and the MidiDevice
 * rules for opening and closing. A device either has receivers, because Java sends to it (an
 * output device, a virtual source), or transmitters, because MIDI comes out of it (an input device,
 * a virtual destination). Its limits and its getters follow from that one fact.
 *
 * <p>Opening follows the MidiDevice rules. open() opens the device explicitly.
 * MidiSystem.getReceiver() and getTransmitter() open it implicitly, and closing the last receiver
 * or transmitter obtained that way closes it again, unless it was also opened explicitly. close()
 * always closes it, for everyone, together with every receiver and transmitter it has.
 *
 * <p>A subclass says what an opening takes and gives back ({@link #openResources()}, {@link
 * #closeResources()}) and, if it has receivers, where their messages go ({@link
 * #sendMessage(MidiMessage, long)}). The public methods carry the rules and are not meant to be
 * overridden. They are not declared final because {@link VirtualPort}, public since its first
 * release, declares its own final ones. It has to, because a public method that a public class
 * only inherits from this package-private class cannot be called through reflection from outside
 * the package, and scripting languages and tools call it that way. Every concrete device class is
 * final.
 */
abstract class DeviceBase implements MidiDevice {
    private final Info info;
    /**
     * The kind and the name, for messages. It is made once because the input thread names the
     * device with every message it hands on.
     */
    private final String description;
    private final boolean hasReceivers;
    private volatile boolean open;
    private volatile long openedAtNanos;
    private boolean explicitlyOpen;  // guarded by this
    private int implicitUsers;  // guarded by this

    final List<Receiver> receivers = new CopyOnWriteArrayList<>();
    final List<Transmitter> transmitters = new CopyOnWriteArrayList<>();

    /**
     * A device that Java sends to through receivers ({@code hasReceivers}), or one whose MIDI
     * reaches Java through transmitters. Messages call it by its {@code kind} ("input device",
     * "virtual source") and its name.
     */
    DeviceBase(Info info, String kind, boolean hasReceivers) {
        this.info = info;
        this.description = kind + " \"" + info.getName() + "\"";
        this.hasReceivers = hasReceivers;
    }

    @Override
    public Info getDeviceInfo() {
        return info;
    }

    /** Returns the kind and the name for messages, such as {@code input device "Bus 1"}. */
    final String describe() {
        return description;
    }

    @Override
    public synchronized void open() throws MidiUnavailableException {
        openIfClosed();
        explicitlyOpen = true;
    }

    /**
     * MidiSystem.getReceiver() and getTransmitter() open the device they pick implicitly. It stays
     * open until the last receiver or transmitter obtained that way is closed, unless open() was
     * called too. MidiSystem does that through an interface of the JDK's own devices, which a
     * provider outside the JDK cannot implement, so the devices recognise those two callers.
     */
    private boolean openImplicitlyIfMidiSystemAsks(String midiSystemMethod) throws MidiUnavailableException {
        if (!calledFromMidiSystem(midiSystemMethod)) return false;
        synchronized (this) {
            openIfClosed();
            implicitUsers++;
        }
        return true;
    }

    private static boolean calledFromMidiSystem(String method) {
        StackTraceElement[] stack = new Throwable().getStackTrace();
        // Frame 0 is this method, 1 is openImplicitlyIfMidiSystemAsks, 2 is getReceiver or
        // getTransmitter, and 3 is the caller of that.
        for (int i = 3; i < Math.min(stack.length, 6); i++) {
            if (stack[i].getClassName().equals("javax.sound.midi.MidiSystem")) {
                return stack[i].getMethodName().equals(method);
            }
        }
        return false;
    }

    /**
     * A receiver or transmitter that opened the device implicitly was closed. The last one closes
     * the device, unless open() was called too. (After an explicit close none are left, because
     * that close closed them.) This runs under the lock, so that no implicit open slips in between.
     */
    private synchronized void implicitUserClosed() {
        if (open && --implicitUsers == 0 && !explicitlyOpen) close();
    }

    private void openIfClosed() throws MidiUnavailableException {
        if (open) return;
        UnsatisfiedLinkError failure = NativeLibrary.tryLoad();
        if (failure != null) {
            throw(MidiUnavailableException) new MidiUnavailableException("tessmidi: " + failure.getMessage())
                    .initCause(failure);
        }
        openedAtNanos = System.nanoTime();
        openResources();
        open = true;
    }

    @Override
    public void close() {
        List<Receiver> closingReceivers;
        List<Transmitter> closingTransmitters;
        synchronized (this) {
            if (!open) return;
            open = false;
            explicitlyOpen = false;
            implicitUsers = 0;
            closeResources();
            // The lists are copied under the lock because a thread may open the device again right
            // after it, and what that opening hands out is not this close's to close.
            closingReceivers = new ArrayList<>(receivers);
            closingTransmitters = new ArrayList<>(transmitters);
        }
        // They are closed outside the lock because closing them calls back into this device.
        for (Receiver receiver : closingReceivers) receiver.close();
        for (Transmitter transmitter : closingTransmitters) transmitter.close();
    }

    @Override
    public boolean isOpen() {
        return open;
    }

    /** Microseconds since the device was opened, or -1 while it is closed. */
    @Override
    public long getMicrosecondPosition() {
        return open ? (System.nanoTime() - openedAtNanos) / 1000 : -1;
    }

    /**
     * The microsecond position that the device had at that System.nanoTime(). It is 0 for a time
     * before the open, and -1 while the device is closed.
     */
    final long microsecondsAt(long nanos) {
        return open ? microsecondsSinceOpen(nanos) : -1;
    }

    /** Microseconds from the latest open() to a moment of System.nanoTime(), never negative. */
    final long microsecondsSinceOpen(long nanos) {
        return Math.max(0, (nanos - openedAtNanos) / 1000);
    }

    /** The System.nanoTime() at which the device has that microsecond position. */
    final long nanoTimeAt(long microseconds) {
        return openedAtNanos + microseconds * 1000;
    }

    /** Any number of receivers (-1) for a device that Java sends to, none (0) for the others. */
    @Override
    public int getMaxReceivers() {
        return hasReceivers ? -1 : 0;
    }

    /** Any number of transmitters (-1) for a device whose MIDI reaches Java, none (0) for the others. */
    @Override
    public int getMaxTransmitters() {
        return hasReceivers ? 0 : -1;
    }

    @Override
    public Receiver getReceiver() throws MidiUnavailableException {
        if (!hasReceivers)
            throw new MidiUnavailableException("tessmidi: the " + describe() + " has transmitters, no receivers");
        DeviceReceiver receiver = new DeviceReceiver(openImplicitlyIfMidiSystemAsks("getReceiver"));
        receivers.add(receiver);
        return receiver;
    }

    @Override
    public Transmitter getTransmitter() throws MidiUnavailableException {
        if (hasReceivers)
            throw new MidiUnavailableException("tessmidi: the " + describe() + " has receivers, no transmitters");
        boolean implicit = openImplicitlyIfMidiSystemAsks("getTransmitter");
        InputTransmitter transmitter =
                new InputTransmitter(this, transmitters, implicit ? this::implicitUserClosed : null);
        transmitters.add(transmitter);
        return transmitter;
    }

    @Override
    public List<Receiver> getReceivers() {
        return Collections.unmodifiableList(new ArrayList<>(receivers));
    }

    @Override
    public List<Transmitter> getTransmitters() {
        return Collections.unmodifiableList(new ArrayList<>(transmitters));
    }

    /**
     * Takes what an opening needs (a port index, an output port, an endpoint of its own). It runs
     * under this device's lock, after the library is loaded and the position starts, before the
     * device counts as open.
     */
    abstract void openResources() throws MidiUnavailableException;

    /**
     * Gives back what the opening took. It runs under this device's lock, once the device counts
     * as closed and before its receivers and transmitters are closed.
     */
    abstract void closeResources();

    /**
     * Sends what a receiver of this device was sent, once the receiver has checked that the
     * message is there and that it and the device are open. The time stamp is the caller's, as
     * given. A device that has no receivers is never asked.
     */
    void sendMessage(MidiMessage message, long timeStamp) {
        throw new UnsupportedOperationException("tessmidi: the " + describe() + " has no receivers");
    }

    /**
     * A receiver of this device. Its send checks the message, the receiver and the device, and
     * hands the message to the device's {@link #sendMessage(MidiMessage, long)}.
     */
    private final class DeviceReceiver implements MidiDeviceReceiver {
        private final boolean openedDevice;
        private volatile boolean closed;

        /**
         * A receiver that opened the device implicitly if {@code openedDevice}. Such a receiver
         * closes the device again when it is the last of them to be closed.
         */
        DeviceReceiver(boolean openedDevice) {
            this.openedDevice = openedDevice;
        }

        @Override
        public void send(MidiMessage message, long timeStamp) {
            if (message == null) throw new NullPointerException("message");
            if (closed) throw new IllegalStateException("tessmidi: this receiver is closed");
            if (!open) throw new IllegalStateException("tessmidi: the " + describe() + " is closed");
            sendMessage(message, timeStamp);
        }

        @Override
        public void close() {
            if (closed) return;
            closed = true;
            receivers.remove(this);
            if (openedDevice) implicitUserClosed();
        }

        @Override
        public MidiDevice getMidiDevice() {
            return DeviceBase.this;
        }
    }
}
