package tessmidi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.List;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import tessmidi.support.ChildJvm;

/**
 * The layer's lines in a JVM, at its end and under a handler that fails, in child JVMs (see
 * DiagnosticsChild): none is lost, logging cannot end the thread that hands them on, and that
 * thread leaves native code when the JVM shuts down, so the JVM does not wait for it.
 */
class DiagnosticsAtExitTest {
    private static List<String> testLines(String output) {
        return Arrays.stream(output.split("\n"))
                .filter(l -> l.contains("tessmidi test: line "))
                .collect(Collectors.toList());
    }

    /**
     * Every line reported right before the JVM ends reaches standard error, once, in order. Under
     * Runtime.halt, which stops Java threads where they are, the one line that the logging thread
     * may be handing to a handler at that instant can be lost: every other one arrives.
     */
    @Test
    void linesQueuedAtAnImmediateEndAllReachStandardError() throws Exception {
        int count = 100;
        for (String end : new String[] {"exit", "halt"}) {
            ChildJvm child = ChildJvm.run(DiagnosticsChild.class, List.of(), end, Integer.toString(count));
            assertEquals(0, child.exitStatus, end + ": " + child);
            List<String> lines = testLines(child.stderr);
            if (end.equals("exit")) assertEquals(count, lines.size(), end + ": " + child);
            else assertTrue(lines.size() >= count - 1, end + ": " + child);
            int next = 1;
            for (String line : lines) {
                if (!line.endsWith("tessmidi test: line " + next + " of " + count)) next++;  // the one in flight
                assertTrue(line.endsWith("tessmidi test: line " + next + " of " + count), end + ": " + lines);
                next++;
            }
            assertTrue(next - 1 <= count, end + ": " + lines);
        }
    }

    /** A handler that throws costs the line it was given, not the lines after it. */
    @Test
    void aHandlerThatThrowsCostsOneLineOnly() throws Exception {
        ChildJvm child = ChildJvm.run(DiagnosticsChild.class, List.of(), "throwing-handler");
        assertEquals(0, child.exitStatus, child.toString());
        long got =
                Arrays.stream(child.stdout.split("\n")).filter(l -> l.equals("GOT tessmidi test: line 1 of 1")).count();
        assertEquals(2, got, child.toString());
        assertTrue(child.stdout.contains("BOTH ARRIVED"), child.toString());
    }

    /**
     * When the JVM shuts down, the threads of ours that wait inside the library (which the JVM waits
     * for at its end) leave it and end: the one that hands the lines on and a DeviceWatcher's. A
     * shutdown hook of the program sees them gone.
     */
    @Test
    void threadsWaitingInTheLibraryEndWhenTheJvmShutsDown() throws Exception {
        ChildJvm child = ChildJvm.run(DiagnosticsChild.class, List.of(), "return");
        assertEquals(0, child.exitStatus, child.toString());
        assertTrue(child.stdout.contains("DIAGNOSTICS ENDED"), child.toString());
        assertTrue(child.stdout.contains("WATCHER ENDED"), child.toString());
    }
}
