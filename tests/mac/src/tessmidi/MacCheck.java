package tessmidi;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;

/**
 * What scripts/mac-check.sh checks on a real Mac, in a JVM that loads the jar's own library.
 *
 * <pre>
 *   java -cp tessmidi.jar:CLASSES tessmidi.MacCheck            the checks; the last line sums them up
 *   java -cp tessmidi.jar:CLASSES tessmidi.MacCheck source NAME a virtual source until stdin closes
 * </pre>
 *
 * The checks: a virtual source that a second process makes (its MIDISourceCreate) is announced
 * to this process's notify proc, heard by DeviceWatcher and shown by a fresh listing, and all
 * three again when the process ends; then a note sent through the IAC driver's "Bus 1" comes back,
 * if that bus is enabled. Exit status 0 when every check that could run passed.
 */
public final class MacCheck {
    private static final String SOURCE_NAME = "tessmidi mac check";
    private static final long PATIENCE_MILLIS = 10_000;

    private final List<String> passed = new ArrayList<>();
    private final List<String> failed = new ArrayList<>();
    private final List<String> skipped = new ArrayList<>();

    public static void main(String[] args) throws Exception {
        if (args.length == 2 && args[0].equals("source")) {
            holdSource(args[1]);
            return;
        }
        MacCheck check = new MacCheck();
        check.pluggedInAndOut();
        check.iacRoundTrip();
        System.out.println("mac-check java: " + check.passed.size() + " passed" + check.list(check.passed) + ", "
                + check.failed.size() + " failed" + check.list(check.failed) + ", " + check.skipped.size() + " skipped"
                + check.list(check.skipped));
        System.exit(check.failed.isEmpty() ? 0 : 1);
    }

    private String list(List<String> names) {
        return names.isEmpty() ? "" : " (" + String.join(", ", names) + ")";
    }

    private void result(String name, boolean ok, String detail) {
        System.out.println((ok ? "ok   " : "FAIL ") + name + ": " + detail);
        (ok ? passed : failed).add(name);
    }

    /** In the second process: the source lives until the parent closes our input. */
    private static void holdSource(String name) throws Exception {
        VirtualPort source = VirtualPorts.openSource(name);
        System.out.println("ready");
        System.out.flush();
        while (System.in.read() >= 0) {
            // until end of input
        }
        source.close();
    }

    private static boolean listed(String name) throws Exception {
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            if (info.getName().contains(name)) return true;
        }
        return false;
    }

    private interface Condition {
        boolean holds() throws Exception;
    }

    private static long waitFor(Condition condition) throws Exception {
        long started = System.nanoTime();
        long deadline = started + TimeUnit.MILLISECONDS.toNanos(PATIENCE_MILLIS);
        while (!condition.holds()) {
            if (System.nanoTime() > deadline) return -1;
            Thread.sleep(5);
        }
        return TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started);
    }

    private void pluggedInAndOut() throws Exception {
        List<String> added = new CopyOnWriteArrayList<>();
        List<String> removed = new CopyOnWriteArrayList<>();
        DeviceWatcher.addListener(new DeviceWatcher.Listener() {
            @Override
            public void deviceAdded(MidiDevice.Info info) {
                added.add(info.getName());
            }

            @Override
            public void deviceRemoved(MidiDevice.Info info) {
                removed.add(info.getName());
            }
        });
        // The count of our notify proc's calls, apart from DeviceWatcher's once-a-second listing.
        MidiExtension extension = new MidiExtension();
        if (extension.nWatchingClientCreate("tessmidi mac check watcher") == 0) {
            result("notify proc", false, "no watching client could be made");
            return;
        }
        long seen = extension.nAwaitSetupChange(Long.MIN_VALUE, 0);

        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        Process second = new ProcessBuilder(
                java, "-cp", System.getProperty("java.class.path"), MacCheck.class.getName(), "source", SOURCE_NAME)
                                 .redirectError(ProcessBuilder.Redirect.INHERIT)
                                 .start();
        BufferedReader out = new BufferedReader(new InputStreamReader(second.getInputStream(), StandardCharsets.UTF_8));
        String line = out.readLine();
        if (!"ready".equals(line)) {
            result("second process", false, "its virtual source did not open (" + line + ")");
            second.destroy();
            return;
        }
        long before = System.nanoTime();
        long now = extension.nAwaitSetupChange(seen, (int) PATIENCE_MILLIS);
        long notified = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - before);
        result("notify proc hears it come", now != seen,
                now != seen ? "within " + notified + " ms of its opening" : "nothing in " + PATIENCE_MILLIS + " ms");
        seen = now;
        long heard = waitFor(() -> added.stream().anyMatch(name -> name.contains(SOURCE_NAME)));
        result("DeviceWatcher hears it come", heard >= 0,
                heard >= 0 ? "within " + heard + " ms of its opening" : "never");
        result("a fresh listing shows it", listed(SOURCE_NAME), "MidiSystem.getMidiDeviceInfo()");

        second.getOutputStream().close();
        second.waitFor(PATIENCE_MILLIS, TimeUnit.MILLISECONDS);
        before = System.nanoTime();
        now = extension.nAwaitSetupChange(seen, (int) PATIENCE_MILLIS);
        notified = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - before);
        result("notify proc hears it go", now != seen,
                now != seen ? "within " + notified + " ms of its end" : "nothing in " + PATIENCE_MILLIS + " ms");
        long gone = waitFor(() -> removed.stream().anyMatch(name -> name.contains(SOURCE_NAME)));
        result("DeviceWatcher hears it go", gone >= 0, gone >= 0 ? "within " + gone + " ms of its end" : "never");
        result("a fresh listing no longer shows it", !listed(SOURCE_NAME), "MidiSystem.getMidiDeviceInfo()");
    }

    /** A note out of the IAC driver's Bus 1 and back in, if the bus is enabled (Audio MIDI Setup). */
    private void iacRoundTrip() throws Exception {
        MidiDevice in = null;
        MidiDevice out = null;
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            if (!info.getName().contains("Bus 1") || !(info instanceof EndpointInfo)) continue;
            MidiDevice device = MidiSystem.getMidiDevice(info);
            if (device.getMaxTransmitters() != 0 && in == null) in = device;
            if (device.getMaxReceivers() != 0 && out == null) out = device;
        }
        if (in == null || out == null) {
            System.out.println("skip IAC Bus 1: not enabled (Audio MIDI Setup, IAC Driver, \"Device is online\")");
            skipped.add("IAC Bus 1");
            return;
        }
        List<byte[]> received = new CopyOnWriteArrayList<>();
        in.open();
        out.open();
        try {
            in.getTransmitter().setReceiver(new Receiver() {
                @Override
                public void send(MidiMessage message, long timeStamp) {
                    received.add(message.getMessage());
                }

                @Override
                public void close() {}
            });
            out.getReceiver().send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 93), -1);
            long back = waitFor(() -> received.stream().anyMatch(m -> m.length == 3 && m[1] == 60 && m[2] == 93));
            result("IAC Bus 1 round trip", back >= 0, back >= 0 ? "the note came back after " + back + " ms" : "never");
            out.getReceiver().send(new ShortMessage(ShortMessage.NOTE_OFF, 0, 60, 0), -1);
        } finally {
            in.close();
            out.close();
        }
    }
}
