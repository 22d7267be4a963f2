package tessmidi;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import javax.sound.midi.MidiMessage;

/**
 * One port index. It holds the input port made for it, which is connected to one source, because
 * there is no way to dispose of one port or to disconnect a source. It also holds the input
 * devices open on that source now, which all get every message. A virtual destination's index has
 * neither port nor source (both are 0), because the destination's own read callback fills its
 * queue while it exists, for it alone. While no device is open on an index, the poller still
 * drains its queue and throws the input away, so that a source that keeps sending never overflows
 * the queue.
 *
 * <p>Taking from the queue. The poller takes entries one at a time under {@link #queueLock}. A
 * thread that opens a device takes the lock too, for as long as it needs to set aside what waits
 * in the queue, since nothing older than an open reaches the device that opens. It never waits for
 * the poller to come round. Receivers run outside the lock, so a slow one delays nobody's open.
 */
final class InputSlot {
    private static final InputOwner[] NONE = new InputOwner[0];
    /** The most entries that one open sets aside. The queue holds 64, so this only guards against a flood. */
    private static final int MOST_ENTRIES_SET_ASIDE = 1024;

    final int portIndex;
    private volatile long portRef;
    private volatile long sourceRef;
    private volatile String sourceName;

    private final Object queueLock = new Object();
    // Guarded by queueLock.
    private volatile InputOwner[] owners = NONE;
    /** Entries that waited when a device joined others. They still belong to those others, not to the newcomer. */
    private final ArrayList<Aside> setAside = new ArrayList<>();
    private int setAsideNext;
    /** Counts the times the queue was emptied for a first owner. At each of them the stream starts anew. */
    private int epoch;

    // The poller's own state.
    private final MessageAssembler assembler;
    private int assemblerEpoch;
    private final List<MidiMessage> cut = new ArrayList<>();
    private final Warnings.Limiter dropWarnings = new Warnings.Limiter();
    private long lastIdleDrain;

    private static final class Aside {
        final byte[] entry;
        final long[] times;
        final InputOwner[] owners;

        Aside(byte[] entry, long[] times, InputOwner[] owners) {
            this.entry = entry;
            this.times = times;
            this.owners = owners;
        }
    }

    /**
     * When each run of the entry taken last arrived. {@link #times} holds {@link #timeCount} pairs
     * of a byte offset and a System.nanoTime(), and none when the times are not known. They are
     * read under queueLock right after the take, before the next one.
     */
    private static final MidiExtension EXTENSION = new MidiExtension();
    private long[] times = new long[16];
    private int timeCount;

    private void readTimes() {
        int count = EXTENSION.nTakenTimes(portIndex, times);
        if (count > times.length / 2) {
            times = new long[2 * count];
            count = Math.min(count, EXTENSION.nTakenTimes(portIndex, times));
        }
        for (int i = 0; i < count; i++) times[2 * i + 1] = HostClock.toNanoTime(times[2 * i + 1]);
        timeCount = count;
    }

    /** Messages that the assembler completed, and the System.nanoTime() at which each arrived. */
    private long[] cutTimes = new long[16];

    InputSlot(int portIndex, long portRef, long sourceRef, String sourceName, int sysexLimit) {
        this.portIndex = portIndex;
        this.portRef = portRef;
        this.sourceRef = sourceRef;
        this.sourceName = sourceName;
        this.assembler = new MessageAssembler(new MessageAssembler.Output() {
            @Override
            public void message(MidiMessage message, long timeStamp) {
                if (cut.size() == cutTimes.length) cutTimes = Arrays.copyOf(cutTimes, 2 * cutTimes.length);
                cutTimes[cut.size()] = timeStamp;
                cut.add(message);
            }

            @Override
            public void sysexDropped(String reason) {
                dropWarnings.warn(
                        "tessmidi: a SysEx from \"" + InputSlot.this.sourceName + "\" was dropped: " + reason);
            }
        }, sysexLimit);
    }

    long sourceRef() {
        return sourceRef;
    }

    /** Whether a device is open on this slot. It is asked under MidiSession's lock. */
    boolean hasOwners() {
        synchronized (queueLock) {
            return owners.length > 0;
        }
    }

    /**
     * Binds the index to another source through a new port, when its old source is gone for good.
     * It is called under MidiSession's lock while no device is open on the index.
     */
    void rebind(long newPortRef, EndpointInfo newSource) {
        rebind(newPortRef, newSource.endpointRef, newSource.getName());
    }

    /** The same for a virtual destination, which fills the queue itself and so has no port and no source. */
    void rebindToVirtual(String destinationName) {
        rebind(portRef, 0, destinationName);
    }

    private void rebind(long newPortRef, long newSourceRef, String newSourceName) {
        synchronized (queueLock) {
            portRef = newPortRef;
            sourceRef = newSourceRef;
            sourceName = newSourceName;
        }
    }

    /** The device receives every message that completes after this call. */
    void join(MMidiTransmitter queues, InputOwner device) {
        synchronized (queueLock) {
            for (int i = 0; i < MOST_ENTRIES_SET_ASIDE; i++) {
                byte[] entry = queues.nGetMidiData(portIndex);
                if (entry == null) break;
                // The entry is kept for the devices open already, and dropped if there are none.
                if (owners.length > 0) {
                    readTimes();
                    setAside.add(new Aside(entry, Arrays.copyOf(times, 2 * timeCount), owners));
                }
            }
            if (owners.length == 0) epoch++;
            InputOwner[] grown = Arrays.copyOf(owners, owners.length + 1);
            grown[owners.length] = device;
            owners = grown;
        }
    }

    void leave(InputOwner device) {
        synchronized (queueLock) {
            List<InputOwner> kept = new ArrayList<>(Arrays.asList(owners));
            kept.remove(device);
            owners = kept.toArray(NONE);
        }
    }

    // ---- Only the poller thread calls what follows. ----

    /**
     * Takes up to {@code maxEntries} waiting entries and hands their messages to the devices open
     * on this slot, or drops them if there are none. It returns how many entries it took, which is
     * fewer than {@code maxEntries} when the queue (and what was set aside) ran empty.
     */
    int drain(MMidiTransmitter queues, int maxEntries, long now, long idleDrainInterval) {
        if (owners.length == 0 && now - lastIdleDrain < idleDrainInterval) return 0;
        lastIdleDrain = now;
        int taken = 0;
        for (int i = 0; i < maxEntries; i++) {
            byte[] entry;
            InputOwner[] to;
            int entryEpoch;
            synchronized (queueLock) {
                if (setAsideNext < setAside.size()) {
                    Aside aside = setAside.get(setAsideNext);
                    setAside.set(setAsideNext++, null);
                    if (setAsideNext == setAside.size()) {
                        setAside.clear();
                        setAsideNext = 0;
                    }
                    entry = aside.entry;
                    to = aside.owners;
                    if (aside.times.length > times.length) times = new long[aside.times.length];
                    System.arraycopy(aside.times, 0, times, 0, aside.times.length);
                    timeCount = aside.times.length / 2;
                } else {
                    entry = queues.nGetMidiData(portIndex);
                    to = owners;
                    if (entry != null && to.length > 0) readTimes();
                }
                entryEpoch = epoch;
            }
            if (entry == null) break;
            taken++;
            if (entryEpoch != assemblerEpoch) {
                assembler.reset();
                assemblerEpoch = entryEpoch;
            }
            if (to.length == 0) continue;
            long takenAt = System.nanoTime();
            if (entry.length == 0) {
                // The native side's mark of input that a full queue lost.
                assembler.lost();
                continue;
            }
            cut.clear();  // Nothing is left over from an entry that failed half-way.
            // Each run of bytes goes with the time at which it arrived, or, without one, the time
            // at which it was taken.
            if (timeCount == 0) {
                assembler.accept(entry, takenAt);
            } else {
                for (int t = 0; t < timeCount; t++) {
                    int from = (int) times[2 * t];
                    int end = t + 1 < timeCount ? (int) times[2 * t + 2] : entry.length;
                    assembler.accept(
                            entry, Math.min(from, entry.length), Math.min(end, entry.length), times[2 * t + 1]);
                }
            }
            for (int m = 0; m < cut.size(); m++) {
                MidiMessage message = cut.get(m);
                long arrived = cutTimes[m];
                for (int d = 0; d < to.length; d++) {
                    // Each device gets a message of its own, because a MidiMessage can be changed.
                    to[d].deliver(d == to.length - 1 ? message : (MidiMessage) message.clone(), arrived);
                }
            }
            cut.clear();
        }
        return taken;
    }
}
