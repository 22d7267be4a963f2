package tessmidi;

import java.util.Arrays;
import java.util.Locale;

/**
 * What the Java harnesses share: timed rounds with medians, and the rows of
 * the table that scripts/bench.sh prints (tab-separated: what, figure,
 * target, verdict), written to standard error.
 */
final class Bench {
    private Bench() {}

    /** One timed loop of {@code calls} calls; returns the nanoseconds it took. */
    interface Loop {
        long run(int calls);
    }

    static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        int n = sorted.length;
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    static double percentile(long[] sortedValues, double fraction) {
        if (sortedValues.length == 0) return Double.NaN;
        int index = (int) Math.ceil(fraction * sortedValues.length) - 1;
        return sortedValues[Math.max(0, Math.min(sortedValues.length - 1, index))];
    }

    /**
     * Runs every loop for a warm-up, then {@code rounds} times in turn, so
     * that a noisy spell touches them all alike. Returns ns per call, [loop][round].
     */
    static double[][] interleaved(int rounds, int calls, Loop... loops) {
        for (int warm = 0; warm < 3; warm++) {
            for (Loop loop : loops) loop.run(calls);
        }
        double[][] perCall = new double[loops.length][rounds];
        for (int r = 0; r < rounds; r++) {
            for (int i = 0; i < loops.length; i++) perCall[i][r] = (double) loops[i].run(calls) / calls;
        }
        return perCall;
    }

    static double[] ratios(double[] numerator, double[] denominator) {
        double[] ratio = new double[numerator.length];
        for (int i = 0; i < ratio.length; i++) ratio[i] = numerator[i] / denominator[i];
        return ratio;
    }

    /**
     * One line for scripts/bench.sh, on standard error: the library writes
     * its warnings to standard output without flushing, and a line of ours
     * there could end up in the middle of one of them.
     */
    static void line(String text) {
        System.err.println(text);
        System.err.flush();
    }

    static void row(String what, String figure, String target, String verdict) {
        line("ROW\t" + what + "\t" + figure + "\t" + target + "\t" + verdict);
    }

    static void row(String what, String figure) {
        row(what, figure, "", "");
    }

    static String verdict(boolean met) {
        return met ? "met" : "NOT MET";
    }

    static String f(String format, Object... args) {
        return String.format(Locale.ROOT, format, args);
    }

    /** A SysEx message of {@code size} bytes: F0, data bytes 0..127 in turn, F7. */
    static byte[] sysex(int size) {
        byte[] message = new byte[size];
        message[0] = (byte) 0xF0;
        for (int i = 1; i < size - 1; i++) message[i] = (byte) (i % 128);
        message[size - 1] = (byte) 0xF7;
        return message;
    }

    static String sizeName(int size) {
        return size >= 1 << 20 ? (size >> 20) + " MB" : (size >> 10) + " KB";
    }
}
