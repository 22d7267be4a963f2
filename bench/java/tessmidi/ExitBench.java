package tessmidi;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import javax.sound.midi.MidiSystem;

/**
 * How much later a JVM ends for having tessmidi.jar on its class path: a trivial program (it
 * lists the MIDI devices and returns from main) runs in child JVMs with and without the jar, in
 * turn. Two figures each: from the start of the child to its end, and from the return of its main
 * to its end (the child prints System.nanoTime() as main returns; on Linux that clock is the
 * system's monotonic one, the same in every process).
 */
final class ExitBench {
    private ExitBench() {}

    /** The trivial program. */
    static final class Trivial {
        private Trivial() {}

        public static void main(String[] args) throws Exception {
            MidiSystem.getMidiDeviceInfo();
            System.out.println(System.nanoTime());
        }
    }

    public static void main(String[] args) throws Exception {
        boolean quick = Boolean.getBoolean("tessmidi.bench.quick");
        int rounds = quick ? 4 : 12;
        String benchJar = jarOf(ExitBench.class);
        String providerJar = jarOf(MMidiDeviceProvider.class);
        String[] classPaths = {benchJar, benchJar + File.pathSeparator + providerJar};
        double[][] total = new double[2][rounds];
        double[][] afterMain = new double[2][rounds];
        for (int warm = 0; warm < 2; warm++) {
            for (String classPath : classPaths) run(classPath);
        }
        for (int round = 0; round < rounds; round++) {
            for (int kind = 0; kind < 2; kind++) {
                double[] figures = run(classPaths[kind]);
                total[kind][round] = figures[0];
                afterMain[kind][round] = figures[1];
            }
        }
        String[] names = {"without the jar", "with the jar"};
        for (int kind = 0; kind < 2; kind++) {
            Bench.row("trivial program " + names[kind] + ": start to end; main's return to end",
                    Bench.f("%.1f ms; %.1f ms", Bench.median(total[kind]), Bench.median(afterMain[kind])));
        }
        double later = Bench.median(afterMain[1]) - Bench.median(afterMain[0]);
        Bench.row("  how much later the JVM ends with the jar (main's return to end)", Bench.f("%.1f ms", later),
                "at most 50 ms", Bench.verdict(later <= 50));
    }

    /** Milliseconds from start to end and from main's return to end. */
    private static double[] run(String classPath) throws Exception {
        List<String> command = new ArrayList<>();
        command.add(new File(System.getProperty("java.home"), "bin/java").getPath());
        command.add("-cp");
        command.add(classPath);
        command.add("-Djava.library.path=" + System.getProperty("java.library.path", ""));
        command.add(Trivial.class.getName());
        long started = System.nanoTime();
        Process child = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.DISCARD).start();
        String out = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        if (!child.waitFor(60, TimeUnit.SECONDS)) {
            child.destroyForcibly();
            throw new IllegalStateException("the trivial program did not end");
        }
        long ended = System.nanoTime();
        long mainReturned = Long.parseLong(out.substring(out.lastIndexOf('\n') + 1).trim());
        return new double[] {(ended - started) / 1e6, (ended - mainReturned) / 1e6};
    }

    private static String jarOf(Class<?> type) throws Exception {
        return new File(type.getProtectionDomain().getCodeSource().getLocation().toURI()).getPath();
    }
}
