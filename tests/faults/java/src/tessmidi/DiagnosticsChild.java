package tessmidi;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import javax.sound.midi.MidiSystem;
import tessmidi.support.LoggedWarnings;

/**
 * Runs in a JVM of its own, on the library's test build: lists the devices (which connects the
 * layer's lines to the logger), has the layer report lines, and ends as its argument says.
 *
 * <ul>
 *   <li>{@code exit COUNT} and {@code halt COUNT}: COUNT warnings, then System.exit(0) or
 *       Runtime.halt(0) at once.
 *   <li>{@code throwing-handler}: a handler on logger "tessmidi" that prints "GOT message" and
 *       then throws; one line, and once that is in, another; then "BOTH ARRIVED" if the handler got
 *       the second while the program ran, else (after 20 s) "SECOND MISSING".
 *   <li>{@code return}: with a DeviceWatcher listening, a shutdown hook of its own waits for the
 *       threads "tessmidi diagnostics" and "tessmidi watcher" to end and prints "DIAGNOSTICS
 *       ENDED" and "WATCHER ENDED" (or "... STILL RUNNING" after 20 s); then main returns.
 * </ul>
 */
public final class DiagnosticsChild {
    private DiagnosticsChild() {}

    public static void main(String[] args) throws Exception {
        MidiSystem.getMidiDeviceInfo();
        switch (args[0]) {
            case "exit":
                FaultSwitch.nReport(0, Integer.parseInt(args[1]));
                System.exit(0);
                break;
            case "halt":
                FaultSwitch.nReport(0, Integer.parseInt(args[1]));
                Runtime.getRuntime().halt(0);
                break;
            case "throwing-handler":
                throwingHandler();
                break;
            case "return":
                DeviceWatcher.addListener(new DeviceWatcher.Listener() {
                    @Override
                    public void deviceAdded(javax.sound.midi.MidiDevice.Info info) {}

                    @Override
                    public void deviceRemoved(javax.sound.midi.MidiDevice.Info info) {}
                });
                Thread diagnostics = thread("tessmidi diagnostics");
                Thread watcher = thread("tessmidi watcher");
                Runtime.getRuntime().addShutdownHook(new Thread(() -> {
                    reportEnd(diagnostics, "DIAGNOSTICS");
                    reportEnd(watcher, "WATCHER");
                }));
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
    }

    private static Thread thread(String name) {
        for (Thread thread : Thread.getAllStackTraces().keySet()) {
            if (thread.getName().equals(name)) return thread;
        }
        throw new AssertionError("no thread \"" + name + "\"");
    }

    private static void reportEnd(Thread thread, String what) {
        try {
            thread.join(20_000);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        System.out.println(what + (thread.isAlive() ? " STILL RUNNING " + thread.getState() : " ENDED"));
    }

    private static void throwingHandler() throws InterruptedException {
        CountDownLatch got = new CountDownLatch(2);
        LoggedWarnings.onEach(record -> {
            System.out.println("GOT " + record.getMessage());
            System.out.flush();
            got.countDown();
            throw new IllegalStateException("a handler that fails");
        });
        FaultSwitch.nReport(0, 1);
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        while (got.getCount() == 2 && System.nanoTime() < deadline) Thread.sleep(1);
        FaultSwitch.nReport(0, 1);
        System.out.println(got.await(20, TimeUnit.SECONDS) ? "BOTH ARRIVED" : "SECOND MISSING");
    }
}
