package tessmidi.support;

/**
 * The port indices that tests give the input ports they make through the natives themselves. A
 * port index names one of the library's input queues, and what reaches a port waits in its
 * index's queue: a test that reads an index which another test of the same JVM fills reads that
 * test's messages. So each test here has an index of its own within its JVM, and a new test takes
 * a free one from this class instead of choosing a number by hand.
 *
 * <p>The indices are grouped by the JVM that uses them: a suite's JVM, or a child JVM that has the
 * queues to itself. The provider's own devices take the lowest free indices from {@link #FIRST}
 * upward, so a test that opens devices through MidiSystem in the same JVM keeps its own indices
 * above the few those take.
 */
public final class PortIndices {
    /** How many queues the library has. */
    public static final int COUNT = 64;

    /** The lowest index, the first that the provider's devices take. */
    public static final int FIRST = 0;

    /** The highest index. */
    public static final int LAST = COUNT - 1;

    // The natives suite's JVM (tests/java/natives).

    /** BusTest's round trip through the bus. */
    public static final int ROUND_TRIP = 1;

    /** BusTest's references whose upper bits are set. */
    public static final int HIGH_BITS = 2;

    /** BusTest's two clients whose ports share one index. */
    public static final int SHARED = 3;

    /** MendsTest's ports, one test after the other. */
    public static final int MENDS = 20;

    /** ExtensionTest's input port. */
    public static final int EXTENSION = 40;

    /** ExtensionTest's virtual destination. */
    public static final int EXTENSION_DESTINATION = 41;

    // Child JVMs of the natives suite, each with the queues to itself.

    /** AllocationFailureChild's port. */
    public static final int ALLOCATION_FAILURE = 7;

    /** An index that AllocationFailureChild polls, empty, only to bind the native before its heap is full. */
    public static final int ALLOCATION_FAILURE_EMPTY = 8;

    /** OverflowChild's port. */
    public static final int OVERFLOW = 9;

    /** InterleavedLinesChild's port. */
    public static final int INTERLEAVED_LINES = 11;

    /** ExitWhileFlowingChild's and ExitUnderLoad's ports take the first this many, one a thread. */
    public static final int FLOWING = 4;

    // The fault suite's JVM (tests/faults/java), which opens provider devices too.

    /** FaultInjectionTest's port made under failed creates. */
    public static final int FAULT_CREATES = 11;

    /** FaultInjectionTest's two ports on one source, which both lose a list. */
    public static final int FAULT_LOST_FIRST = 12;

    /** The second of those two ports. */
    public static final int FAULT_LOST_SECOND = 13;

    /** FaultInjectionTest's second port on the bus, beside a provider device's. */
    public static final int FAULT_BESIDE = 14;

    /** FaultInjectionTest's queue that two virtual destinations use one after the other. */
    public static final int FAULT_REUSED = 15;

    // The reliability suites' JVMs (tests/reliability/java).

    /** HostileUseTest's port on the bus, beside the hostile calls. */
    public static final int HOSTILE_IN = 30;

    /** An index that no port of HostileUseTest's JVM ever uses: its queue stays empty. */
    public static final int HOSTILE_QUIET = 40;

    /** HostileUseTest's traffic threads, one index each from this one on. */
    public static final int HOSTILE_TRAFFIC = 50;

    /** ExitUnderLoad's port that comes and goes, above its {@link #FLOWING} ones. */
    public static final int CHURN = 5;

    private PortIndices() {}
}
