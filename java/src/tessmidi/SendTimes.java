package tessmidi;

import java.util.concurrent.atomic.AtomicBoolean;
import javax.sound.midi.MidiDevice;

/**
 * Decides when a message is due that the receiver of a sending device (an output device, a virtual
 * source) is given. A time stamp at or after the device's {@code getMicrosecondPosition()} plays
 * at that time on the device's clock. A stamp of {@code -1}, or a time already past, plays at
 * once. A time more than {@link #LIMIT_MICROS} (5 s) ahead plays at once too, with one warning per
 * opening of the device. Such a time comes from a clock of the program's own rather than the
 * device's, and waiting for it would silence the program. Each device has one instance, which is
 * told of each opening.
 */
final class SendTimes {
    /** Times further ahead than this play at once. */
    static final long LIMIT_MICROS = 5_000_000;

    private final AtomicBoolean farAheadWarned = new AtomicBoolean();

    /** Tells that the device opened again, so that a time too far ahead is warned of once more. */
    void opened() {
        farAheadWarned.set(false);
    }

    /**
     * The host time (nanoseconds) at which a message stamped {@code timeStamp} is due, or 0 for
     * now.
     *
     * @param device the device whose clock the stamp counts on
     * @param nanosAtZero the {@code System.nanoTime()} at which the device's position was 0
     */
    long dueAt(MidiDevice device, long timeStamp, long nanosAtZero) {
        if (timeStamp < 0) return 0;
        long position = device.getMicrosecondPosition();
        if (position < 0 || timeStamp <= position) return 0;
        if (timeStamp - position > LIMIT_MICROS) {
            if (farAheadWarned.compareAndSet(false, true)) {
                Warnings.warn("tessmidi: a message for \"" + device.getDeviceInfo().getName() + "\" was stamped "
                        + (timeStamp - position) / 1000 + " ms ahead of the device's position; messages more than "
                        + LIMIT_MICROS / 1_000_000 + " s ahead play at once (said once per opening)");
            }
            return 0;
        }
        return HostClock.toHostNanos(nanosAtZero + timeStamp * 1000);
    }
}
