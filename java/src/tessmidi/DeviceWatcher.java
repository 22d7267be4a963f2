package tessmidi;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CopyOnWriteArrayList;
import javax.sound.midi.MidiDevice;

/**
 * Tells listeners which of this provider's devices appear and disappear, as when a program starts
 * or ends, a port is registered on a JACK server, a device is plugged in, or a virtual port is
 * opened or closed. javax.sound.midi has no such notice, so without it a program learns of a new
 * device only by listing again.
 *
 * <p>Listeners are called on one thread of the library's ("tessmidi watcher"), one change at a
 * time, in the order the changes were seen, and the removals of a round come before its additions.
 * When a listener hears of a device, {@code MidiSystem.getMidiDeviceInfo()} already lists it (or
 * no longer lists it), and the Info is the one that it lists. Where the system tells of changes
 * (JACK, the ALSA sequencer, CoreMIDI's notifications), they arrive within milliseconds. The
 * watcher also lists the devices once a second, which catches what nothing announces. A listener
 * that throws is reported, and it harms no other listener and no later change. Return quickly,
 * because the next change waits for you.
 *
 * <p>The thread is a daemon and never holds the JVM up at exit. Only a {@link VirtualMachineError}
 * ends it, and then the next listener added starts another.
 *
 * <pre>{@code
 * DeviceWatcher.addListener(new DeviceWatcher.Listener() {
 *     public void deviceAdded(MidiDevice.Info info) {
 *         System.out.println("added " + info.getName());
 *     }
 *     public void deviceRemoved(MidiDevice.Info info) {
 *         System.out.println("removed " + info.getName());
 *     }
 * });
 * for (MidiDevice.Info info : DeviceWatcher.devices()) System.out.println("present " + info.getName());
 * }</pre>
 */
public final class DeviceWatcher {
    /**
     * Hears of devices as they come and go; {@link DeviceWatcher} shows an example. A device heard
     * of is closed until the program opens it, like any device that {@code MidiSystem} gives:
     *
     * <pre>{@code
     * public void deviceAdded(MidiDevice.Info info) {
     *     if (info.getName().equals("Keyboard")) executor.execute(() -> connect(info));
     * }
     * }</pre>
     *
     * (Opening a device takes a moment, and doing it on another thread keeps later changes from
     * waiting.)
     */
    public interface Listener {
        /**
         * A device that was not listed before is listed now.
         *
         * @param info the device's Info, as {@code MidiSystem.getMidiDeviceInfo()} lists it
         */
        void deviceAdded(MidiDevice.Info info);

        /**
         * A device that was listed is gone, and its Info will not be listed again.
         *
         * @param info the Info that was listed for it
         */
        void deviceRemoved(MidiDevice.Info info);
    }

    /** The longest wait between two listings when nothing is announced. */
    private static final int LISTING_INTERVAL_MILLIS = 1000;

    /** A listener as added, with how often its failures are logged. */
    private static final class Entry {
        final Listener listener;
        final Warnings.Limiter failures = new Warnings.Limiter();

        Entry(Listener listener) {
            this.listener = listener;
        }
    }

    private static final List<Entry> LISTENERS = new CopyOnWriteArrayList<>();
    private static Thread thread;  // guarded by DeviceWatcher.class

    private DeviceWatcher() {}

    /**
     * Adds a listener, which hears of every change from now on. It does not hear of the devices
     * present now; list those with {@code MidiSystem.getMidiDeviceInfo()}. Adding a listener that
     * was added already adds it once more.
     *
     * @param listener called on the watcher's thread for each change
     * @throws NullPointerException if {@code listener} is null
     */
    public static void addListener(Listener listener) {
        if (listener == null) throw new NullPointerException("listener");
        synchronized (DeviceWatcher.class) {
            if (thread == null) {
                // The first listing happens here, so that a change right after this call is heard.
                Watch watch = Watch.start();
                if (watch == null) return;  // Without the library there are no devices and no changes.
                Thread started = new Thread(watch, "tessmidi watcher");
                started.setDaemon(true);
                thread = started;
                started.start();
            }
            LISTENERS.add(new Entry(listener));
        }
    }

    /**
     * This provider's devices present now, in the order that {@code MidiSystem.getMidiDeviceInfo()}
     * lists them. It is the list whose changes listeners hear of. A program that prints what is
     * there and then what comes and goes adds its listener first and then asks for this list. Where
     * the native library cannot be loaded, the list is empty, and the reason is logged once.
     *
     * @return the Infos of the devices present, in a list of the caller's own
     */
    public static List<MidiDevice.Info> devices() {
        return new ArrayList<>(Arrays.asList(DeviceListing.readyAndPresent()));
    }

    /**
     * Removes one entry of the listener, if it is there. The listener hears of no change that
     * begins after this.
     *
     * @param listener one that was added
     */
    public static void removeListener(Listener listener) {
        for (Entry entry : LISTENERS) {
            if (entry.listener == listener) {
                LISTENERS.remove(entry);
                return;
            }
        }
    }

    private static final class Watch implements Runnable {
        private final MidiExtension natives = new MidiExtension();
        private long seen;
        private List<MidiDevice.Info> listed;

        static Watch start() {
            if (NativeLibrary.tryLoad() != null) return null;
            DeviceListing.ready();
            // The program's own client comes first, because the first client names the program in
            // other systems (its JACK client).
            MidiSession.get().createClientFirst();
            Watch watch = new Watch();
            // This client's notifications wake the watcher. Without it, the listing interval still
            // serves.
            watch.natives.nWatchingClientCreate("tessmidi watcher");
            watch.seen = watch.natives.nAwaitSetupChange(Long.MIN_VALUE, 0);
            watch.listed = watch.list();
            return watch;
        }

        private List<MidiDevice.Info> list() {
            return Arrays.asList(DeviceListing.present());
        }

        @Override
        public void run() {
            try {
                watch();
            } finally {
                // Only a VirtualMachineError ends the thread, and the next listener added starts another.
                synchronized (DeviceWatcher.class) {
                    thread = null;
                }
            }
        }

        private void watch() {
            while (true) {
                seen = natives.nAwaitSetupChange(seen, LISTING_INTERVAL_MILLIS);
                if (AtExit.ending()) return;  // Out of native code now, which the JVM's end waits for.
                List<MidiDevice.Info> now = list();
                Set<MidiDevice.Info> before = identitySet(listed);
                Set<MidiDevice.Info> after = identitySet(now);
                List<MidiDevice.Info> removed = new ArrayList<>();
                for (MidiDevice.Info info : listed)
                    if (!after.contains(info)) removed.add(info);
                List<MidiDevice.Info> added = new ArrayList<>();
                for (MidiDevice.Info info : now)
                    if (!before.contains(info)) added.add(info);
                listed = now;
                for (MidiDevice.Info info : removed) tell(info, false);
                for (MidiDevice.Info info : added) tell(info, true);
            }
        }

        private static Set<MidiDevice.Info> identitySet(List<MidiDevice.Info> infos) {
            Set<MidiDevice.Info> set = Collections.newSetFromMap(new IdentityHashMap<MidiDevice.Info, Boolean>());
            set.addAll(infos);
            return set;
        }

        private static void tell(MidiDevice.Info info, boolean added) {
            for (Entry entry : LISTENERS) {
                try {
                    if (added) entry.listener.deviceAdded(info);
                    else entry.listener.deviceRemoved(info);
                } catch (Throwable failure) {
                    // One listener must not keep a change from the others, nor the next change from it.
                    entry.failures.warn("tessmidi: the device listener " + entry.listener.getClass().getName()
                            + " threw " + Warnings.describe(failure));
                    if (failure instanceof VirtualMachineError) throw(VirtualMachineError) failure;
                }
            }
        }
    }
}
