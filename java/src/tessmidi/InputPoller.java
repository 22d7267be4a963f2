package tessmidi;

import java.util.Arrays;
import java.util.concurrent.locks.LockSupport;

/**
 * The one thread that takes input out of the native queues of every port index in use, for all
 * open input devices at once, and hands it on.
 *
 * <p>It adapts to the traffic: right after input it looks again at once; while input keeps
 * coming (the last came less than 20 ms ago) it parks for 50 µs at a time; during the following
 * second for 200 µs (music has pauses, and the next note should not wait a millisecond); after
 * that its parks grow to one millisecond. A queue holds 64 entries and the native side stores at
 * most one entry per port about every 32 µs (less often while a stream stays dense), so a poller
 * that comes round every millisecond or so keeps up with any one source. It can still fall
 * behind when the machine starves this thread or many devices flood at once; the native side
 * then reports each entry it drops. Port indices that no open device uses are drained at most
 * once every {@link #IDLE_DRAIN_INTERVAL}, often enough that no queue overflows, seldom enough
 * that they cost the open ones nothing.
 *
 * <p>Receivers run on this thread and their failures are theirs (see SourceDevice#deliver).
 * Anything else that goes wrong here is logged and the thread goes on; only the JVM's own
 * VirtualMachineError ends it, after it is logged, except an OutOfMemoryError: entries that could
 * not be taken stay queued, and the thread tries again a little later.
 */
final class InputPoller implements Runnable {
    // Tuning, in nanoseconds.
    private static final long SHORT_PARKS_AFTER_INPUT = 20_000_000;
    private static final long SHORT_PARK = 50_000;
    private static final long MEDIUM_PARKS_AFTER_INPUT = 1_000_000_000;
    private static final long MEDIUM_PARK = 200_000;
    private static final long LONGEST_PARK = 1_000_000;
    /** Entries taken from one queue per round before the next queue's turn. */
    private static final int ENTRIES_PER_ROUND = 64;
    /** About 31 entries at the shortest pacing of the native side: half a queue. */
    static final long IDLE_DRAIN_INTERVAL = 1_000_000;
    private static final long PAUSE_WITHOUT_MEMORY = 1_000_000;

    private final MMidiTransmitter queues;
    private volatile InputSlot[] slots = new InputSlot[0];
    private final Warnings.Limiter failures = new Warnings.Limiter();
    private Thread thread;

    private InputPoller(MMidiTransmitter queues) {
        this.queues = queues;
    }

    static InputPoller start(MMidiTransmitter queues) {
        InputPoller poller = new InputPoller(queues);
        Thread thread = new Thread(poller, "tessmidi input");
        thread.setDaemon(true);
        poller.thread = thread;
        // Its warnings are queued for another thread to log: a handler must never hold up input.
        Warnings.neverWaitOn(thread);
        thread.start();
        return poller;
    }

    /** A new port index to drain from now on; called under MidiSession's lock. */
    void add(InputSlot slot) {
        InputSlot[] grown = Arrays.copyOf(slots, slots.length + 1);
        grown[slots.length] = slot;
        slots = grown;
        wake();
    }

    void wake() {
        LockSupport.unpark(thread);
    }

    @Override
    public void run() {
        long lastInput = System.nanoTime();
        long park = MEDIUM_PARK;
        while (true) {
            InputSlot[] current = slots;
            boolean any = false;
            long round = System.nanoTime();
            for (InputSlot slot : current) {
                try {
                    any |= slot.drain(queues, ENTRIES_PER_ROUND, round, IDLE_DRAIN_INTERVAL);
                } catch (OutOfMemoryError noArray) {
                    failures.warn("tessmidi: the input thread found no memory for input; it tries again: "
                            + Warnings.describe(noArray));
                    LockSupport.parkNanos(this, PAUSE_WITHOUT_MEMORY);
                } catch (VirtualMachineError fatal) {
                    Warnings.warn("tessmidi: the input thread ends: " + Warnings.describe(fatal));
                    throw fatal;
                } catch (Throwable t) {
                    // The thread serves every device: one that fails must not stop the others.
                    failures.warn(
                            "tessmidi: input on port index " + slot.portIndex + " failed: " + Warnings.describe(t));
                }
            }
            long now = System.nanoTime();
            if (any) {
                lastInput = now;
                park = MEDIUM_PARK;
                continue;
            }
            long quiet = now - lastInput;
            if (current.length == 0) {
                LockSupport.park(this);
            } else if (quiet < SHORT_PARKS_AFTER_INPUT) {
                LockSupport.parkNanos(this, SHORT_PARK);
            } else if (quiet < MEDIUM_PARKS_AFTER_INPUT) {
                LockSupport.parkNanos(this, MEDIUM_PARK);
            } else {
                park = Math.min(park * 2, LONGEST_PARK);
                LockSupport.parkNanos(this, park);
            }
            Thread.interrupted();  // nothing here is interruptible; keep parks working
        }
    }
}
