package tessmidi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;
import tessmidi.support.ChildJvm;

/** Behaviour that needs a process of its own: a full heap, and the process ending while input flows. */
class ChildJvmTest {
    @Test
    void entryStaysQueuedWhenItsArrayCannotBeMade() throws Exception {
        ChildJvm child = ChildJvm.run(AllocationFailureChild.class, List.of("-Xmx16m", "-XX:+UseSerialGC", "-Xss1m"));
        assertEquals(0, child.exitStatus, child.toString());
        assertTrue(child.stdout.contains("nGetMidiData - Can't allocate byte [] array\n"), child.toString());
        assertTrue(child.stdout.contains("allocation failed: true\n"), child.toString());
        assertTrue(child.stdout.contains("count before: 30000\n"), child.toString());
        assertTrue(child.stdout.contains("count after: 30000\n"), child.toString());
        assertTrue(child.stdout.contains("entry kept whole: true\n"), child.toString());
    }

    @Test
    void fullQueueWarnsOnStandardOutput() throws Exception {
        ChildJvm child = ChildJvm.run(OverflowChild.class, List.of());
        assertEquals(0, child.exitStatus, child.toString());
        assertTrue(child.stdout.contains("entries: 64\n"), child.toString());
        // The lists held back meanwhile were joined into one (36 of them, unless the machine was
        // so slow that the first ones were joined already).
        assertTrue(
                child.stdout.matches(
                        "(?s).*Quorrel MIDI - Warning MIDI input data lost: Byte Count=\\d+ Data= 144 60 100( 144 60 100 144...)?\n.*"),
                child.toString());
    }

    @Test
    void processExitsCleanlyWhileInputStillFlows() throws Exception {
        for (int run = 0; run < 20; run++) {
            int millis = run * 7 % 60;
            boolean polling = run % 2 == 0;
            ChildJvm child = ChildJvm.run(ExitWhileFlowingChild.class, List.of("-Xmx64m"), Integer.toString(millis),
                    Boolean.toString(polling));
            String what = "run " + run + " after " + millis + " ms, polling " + polling + ": " + child;
            assertEquals(0, child.exitStatus, what);
            assertTrue(child.crashLogs.isEmpty(), what);
            // The virtual machine reports a crash on standard output as well as in its log.
            assertFalse(child.stdout.contains("A fatal error") || child.stderr.contains("A fatal error"), what);
        }
    }

    /** Its warnings go out in one write each: every line is whole, the program's and the library's. */
    @Test
    void overflowWarningsNeverSplitALineOfTheProgram() throws Exception {
        ChildJvm child = ChildJvm.run(InterleavedLinesChild.class, List.of());
        assertEquals(0, child.exitStatus, child.toString());
        int warnings = 0;
        for (String line : child.stdout.split("\n")) {
            if (line.matches(
                        "Quorrel MIDI - Warning MIDI input data lost: Byte Count=\\d+ Data=( \\d+)*(\\.\\.\\.)?")) {
                warnings++;
            } else {
                assertEquals(InterleavedLinesChild.LINE, line, "a line cut or mixed");
            }
        }
        assertTrue(warnings >= 100, warnings + " warnings");
    }
}
