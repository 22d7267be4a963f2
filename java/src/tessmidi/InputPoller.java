package tessmidi;

import java.util.Arrays;
import java.util.concurrent.locks.LockSupport;

/**
 * The one thread that takes input out of the native queues of every port index in use, for all
 * open input devices at once, and hands it on.
 *
 * <p>It sleeps until there is input. The native side counts every entry it stores into a queue, and
 * the thread reads that count, drains every queue that holds entries, and then waits in the library
 * ({@link MidiExtension#nAwaitInput}) until the count moves on. An entry stored while it drains
 * moves the count, so the wait returns at once and nothing waits for a schedule. While nothing
 * arrives, the thread does not run at all. A new port index to drain wakes it too ({@link #wake}).
 * On the project's own MIDI layer the wait also takes JACK's input out of the backend's ring on
 * this thread, so that a note from JACK wakes this thread alone.
 * A queue holds 64 entries and the native side stores at most one entry per port about every 32 µs
 * (less often while a stream stays dense), so the thread keeps up with any one source. It can
 * still fall behind when the machine starves this thread or many devices flood at once; the native
 * side then reports each entry it drops. Port indices that no open device uses are drained in the
 * same rounds and their input thrown away, so that no queue overflows.
 *
 * <p>Receivers run on this thread and their failures are theirs (see SourceDevice#deliver).
 * Anything else that goes wrong here is logged and the thread goes on. Only the JVM's own
 * VirtualMachineError ends it, after it is logged. An OutOfMemoryError is the exception, because
 * entries that could not be taken stay queued, and the thread tries again a little later.
 */
final class InputPoller implements Runnable {
    /** Entries taken from one queue per round before the next queue's turn. */
    private static final int ENTRIES_PER_ROUND = 64;
    /**
     * The longest sleep without input, in milliseconds. A wake that went astray costs no more than
     * this, and an idle thread wakes no more often.
     */
    private static final int LONGEST_WAIT_MILLIS = 10_000;
    /** A count that differs from every count the native side returns, so that a wait on it returns at once. */
    private static final long NO_COUNT = -1;
    private static final long PAUSE_WITHOUT_MEMORY = 1_000_000;

    private final MMidiTransmitter queues;
    private final MidiExtension signal = new MidiExtension();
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
        // Its warnings are queued for another thread to log, since a handler must never hold up input.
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
        signal.nWakeInput();
    }

    @Override
    public void run() {
        long seen = signal.nAwaitInput(NO_COUNT, 0);
        while (true) {
            InputSlot[] current = slots;
            boolean more = false;
            long round = System.nanoTime();
            for (InputSlot slot : current) {
                try {
                    // Idle indices are drained in every round too, since no timer comes back for them.
                    more |= slot.drain(queues, ENTRIES_PER_ROUND, round, 0) == ENTRIES_PER_ROUND;
                } catch (OutOfMemoryError noArray) {
                    failures.warn("tessmidi: the input thread found no memory for input; it tries again: "
                            + Warnings.describe(noArray));
                    LockSupport.parkNanos(this, PAUSE_WITHOUT_MEMORY);
                    more = true;
                } catch (VirtualMachineError fatal) {
                    Warnings.warn("tessmidi: the input thread ends: " + Warnings.describe(fatal));
                    throw fatal;
                } catch (Throwable t) {
                    // The thread serves every device, so one that fails must not stop the others.
                    failures.warn(
                            "tessmidi: input on port index " + slot.portIndex + " failed: " + Warnings.describe(t));
                }
            }
            // Once the JVM ends, no input is stored any more, and a thread waiting in native code
            // would hold up the JVM's end. So the thread leaves; the shutdown wakes it for this.
            if (AtExit.ending()) return;
            // A round that stopped at its limit left entries behind. The thread looks again at
            // once, and the count read now covers that next round. Otherwise every queue was emptied
            // of what it held when the count was read, so sleep until anything stored since.
            seen = signal.nAwaitInput(more ? NO_COUNT : seen, LONGEST_WAIT_MILLIS);
        }
    }
}
