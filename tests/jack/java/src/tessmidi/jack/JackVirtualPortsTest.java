package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.function.BooleanSupplier;
import java.util.function.Predicate;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.RegisterExtension;

/**
 * Ports that Java programs publish, and devices they hear come and go, against a JACK server and
 * JACK's own example clients: jack_midiseq plays into our virtual destination, jack_midi_dump
 * reads our virtual source and an output device until its close removes our port, the tool's
 * watch sees a client start and stop, thru routes one client to another. The connections are made with jack_connect, as
 * users make them.
 */
class JackVirtualPortsTest {
    @RegisterExtension static final JackWorld world = new JackWorld();
    private static File dumpOutput;

    @BeforeAll
    static void startJack() throws Exception {
        dumpOutput = world.startDump();
    }

    private static Running tool(String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of("-jar", JackWorld.providerJar().toString()));
        command.addAll(List.of(args));
        return new Running(world.jvm(command.toArray(new String[0])));
    }

    /** The JACK name in a "published as JACK port NAME" line. */
    private static String jackName(Running running) throws InterruptedException {
        String line = running.await(l -> l.startsWith("published as JACK port "));
        assertNotNull(line, running.seen());
        return line.substring("published as JACK port ".length());
    }

    @Test
    void monitorVirtualShowsWhatJackMidiseqPlaysIntoIt() throws Exception {
        try (Running monitor = tool("monitor", "--virtual", "Java In")) {
            String port = jackName(monitor);
            assertTrue(port.endsWith(":Java In"), port);
            assertTrue(world.ports().contains(port), world.ports().toString());
            Process sequencer = world.startClient("Seq:out", null, "jack_midiseq", "Seq", "4800", "0", "62", "2400");
            try {
                assertEquals(0, world.jackCommand("jack_connect", "Seq:out", port));
                assertNotNull(monitor.await(l -> l.contains("note-on ch 1 D4 vel 64")), monitor.seen());
                assertNotNull(monitor.await(l -> l.contains("note-off ch 1 D4")), monitor.seen());
            } finally {
                JackWorld.stop(sequencer);
            }
            monitor.close();
            assertTrue(JackWorld.waitUntil(() -> !world.ports().contains(port), JackWorld.WAIT_MILLIS),
                    "the port goes with the program: " + world.ports());
        }
    }

    @Test
    void jackMidiDumpPrintsWhatAJavaVirtualSourceSends() throws Exception {
        ProcessBuilder builder = world.jvm("-cp", JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(),
                VirtualSourceChild.class.getName(), "Java Out");
        try (Running child = new Running(builder)) {
            String port = jackName(child);
            assertNotNull(child.await(l -> l.equals("ready")), child.seen());
            assertEquals(0, world.jackCommand("jack_connect", port, "midi-monitor:input"));
            assertTrue(JackWorld.waitUntil(
                    () -> world.connections(port).contains("midi-monitor:input"), JackWorld.WAIT_MILLIS));
            String before = JackWorld.read(dumpOutput);
            Writer toChild = new OutputStreamWriter(child.process.getOutputStream(), StandardCharsets.UTF_8);
            toChild.write("90 3C 64\nsysex 600\nB3 07 55\nclose\n");
            toChild.flush();
            assertNotNull(child.await(l -> l.equals("closed")), child.seen());
            StringBuilder sysex = new StringBuilder("f0");
            for (int i = 1; i < 599; i++) sysex.append(String.format(" %02x", i & 0x7F));
            sysex.append(" f7");
            List<String> expected = List.of("90 3c 64", sysex.toString(), "b3 07 55");
            BooleanSupplier allArrived = () -> JackToolTest.dumpedSince(dumpOutput, before).size() >= expected.size();
            assertTrue(JackWorld.waitUntil(allArrived, JackWorld.WAIT_MILLIS), JackWorld.read(dumpOutput));
            assertEquals(expected, JackToolTest.dumpedSince(dumpOutput, before));
            assertTrue(JackWorld.waitUntil(() -> !world.ports().contains(port), JackWorld.WAIT_MILLIS),
                    "close() removes the port: " + world.ports());
        }
    }

    /** Ports of ours connected to jack_midi_dump's input. */
    private static List<String> portsRoutedToTheDump() {
        List<String> routed = new ArrayList<>();
        for (String port : world.ports())
            if (port.contains(" out:") && world.connections(port).contains("midi-monitor:input")) routed.add(port);
        return routed;
    }

    @Test
    void closingAnOutputDeviceSendsWhatCameBeforeThenRemovesItsJackPort() throws Exception {
        ProcessBuilder builder = world.jvm("-cp", JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(),
                OutputDeviceChild.class.getName(), "midi-monitor:input");
        try (Running child = new Running(builder)) {
            assertNotNull(child.await(l -> l.equals("ready")), child.seen());
            Writer toChild = new OutputStreamWriter(child.process.getOutputStream(), StandardCharsets.UTF_8);
            String before = JackWorld.read(dumpOutput);
            List<String> expected = new ArrayList<>();
            for (int round = 0; round < 2; round++) {
                toChild.write("open\n90 3c 64\n");
                toChild.flush();
                expected.add("90 3c 64");
                assertTrue(JackWorld.waitUntil(() -> portsRoutedToTheDump().size() == 1, JackWorld.WAIT_MILLIS),
                        "a send opens our port: " + world.ports() + "\n" + child.seen());
                // A program's last burst (a note-off and all notes off on every channel), then close() at once.
                StringBuilder lines = new StringBuilder();
                for (int channel = 0; channel < 16; channel++) {
                    lines.append(String.format("8%x 3c 40\nb%x 7b 00\n", channel, channel));
                    expected.add(String.format("8%x 3c 40", channel));
                    expected.add(String.format("b%x 7b 00", channel));
                }
                toChild.write(lines + "close\n");
                toChild.flush();
                assertNotNull(child.await(l -> l.equals("closed")), child.seen());
                assertEquals(List.of(), portsRoutedToTheDump(), "close() removes our port: " + world.ports());
                assertTrue(JackWorld.waitUntil(
                                   ()
                                           -> JackToolTest.dumped(JackWorld.read(dumpOutput).substring(before.length()))
                                                      .size()
                                           >= expected.size(),
                                   JackWorld.WAIT_MILLIS),
                        JackWorld.read(dumpOutput));
                assertEquals(expected, JackToolTest.dumped(JackWorld.read(dumpOutput).substring(before.length())),
                        "round " + round);
            }
        }
    }

    @Test
    void watchReportsAJackClientAsItStartsAndEnds() throws Exception {
        try (Running watch = tool("watch")) {
            assertNotNull(watch.await(l -> l.contains("present") && l.contains("midi-monitor:input")), watch.seen());
            long started = System.nanoTime();
            Process sequencer =
                    world.startClient("Watched:out", null, "jack_midiseq", "Watched", "48000", "0", "60", "100");
            String added = watch.await(l -> l.contains("added") && l.contains("Watched:out"));
            long addedAfter = System.nanoTime() - started;
            assertNotNull(added, watch.seen());
            assertTrue(added.matches(".*added +in +Watched:out .*"), added);
            long stopping = System.nanoTime();
            JackWorld.stop(sequencer);
            String removed = watch.await(l -> l.contains("removed") && l.contains("Watched:out"));
            long removedAfter = System.nanoTime() - stopping;
            assertNotNull(removed, watch.seen());
            assertTrue(removed.matches(".*removed +in +Watched:out .*"), removed);
            // A figure, not a bound: the start includes the client's own start-up and the test's
            // check that its port is up.
            System.out.printf("watch: added %.1f ms after jack_midiseq was started, removed %.1f ms after it was"
                            + " stopped%n",
                    addedAfter / 1e6, removedAfter / 1e6);
        }
    }

    @Test
    void thruPassesASequencerOnToJackMidiDump() throws Exception {
        Process sequencer = world.startClient("Thru:out", null, "jack_midiseq", "Thru", "4800", "0", "64", "2400");
        String before = JackWorld.read(dumpOutput);
        try (Running thru = tool("thru", "Thru:out", "midi-monitor:input")) {
            assertTrue(JackWorld.waitUntil(() -> {
                List<String> events = JackToolTest.dumpedSince(dumpOutput, before);
                return events.contains("90 40 40") && events.contains("80 40 40");
            }, JackWorld.WAIT_MILLIS), thru.seen() + "\n" + JackWorld.read(dumpOutput).substring(before.length()));
        } finally {
            JackWorld.stop(sequencer);
        }
        assertFalse(JackToolTest.dumpedSince(dumpOutput, before).isEmpty());
    }

    private static Running child(Class<?> main, String... args) throws Exception {
        return child(List.of(), main, args);
    }

    private static Running child(List<String> options, Class<?> main, String... args) throws Exception {
        List<String> command = new ArrayList<>(options);
        command.addAll(
                List.of("-cp", JackWorld.testJar() + File.pathSeparator + JackWorld.providerJar(), main.getName()));
        command.addAll(List.of(args));
        return new Running(world.jvm(command.toArray(new String[0])));
    }

    private static void tell(Running running, String line) throws Exception {
        Writer to = new OutputStreamWriter(running.process.getOutputStream(), StandardCharsets.UTF_8);
        to.write(line + "\n");
        to.flush();
    }

    /**
     * Two programs that open every input there is and every new one, and forward them all to
     * jack_midi_dump, as thrus and recorders do: neither hears the ports that carry its own or the
     * other's traffic, so a note goes out once, and neither lists them as inputs or outputs; a
     * virtual source of a third JVM is an input to both, and its note arrives once through each.
     */
    @Test
    void programsThatForwardEveryInputHearNothingOfTheirOwnOrEachOthersLinks() throws Exception {
        try (Running one = child(ForwardingChild.class, "midi-monitor:input");
                Running two = child(ForwardingChild.class, "midi-monitor:input");
                Running other = child(VirtualSourceChild.class, "Other Out")) {
            for (Running running : List.of(one, two, other))
                assertNotNull(running.await(l -> l.equals("ready")), running.seen());
            // Opened before "ready" if it was there first, else when the watcher announced it.
            Predicate<String> otherOpened = l -> l.startsWith("opened ") && l.contains(":Other Out");
            for (Running forwarder : List.of(one, two)) {
                if (forwarder.all.stream().noneMatch(otherOpened))
                    assertNotNull(forwarder.await(otherOpened), forwarder.seen());
            }
            // The first notes open each forwarder's JACK port to the dump; the watchers of both
            // hear of it at once and list again at least once a second.
            String before = JackWorld.read(dumpOutput);
            tell(one, "note 61");
            tell(two, "note 62");
            BooleanSupplier first = () -> JackToolTest.dumpedSince(dumpOutput, before).size() >= 2;
            assertTrue(JackWorld.waitUntil(first, JackWorld.WAIT_MILLIS), JackWorld.read(dumpOutput));
            Thread.sleep(2500);
            tell(one, "note 63");
            tell(other, "90 40 64");
            BooleanSupplier arrived = () -> JackToolTest.dumpedSince(dumpOutput, before).size() >= 5;
            assertTrue(JackWorld.waitUntil(arrived, JackWorld.WAIT_MILLIS), JackWorld.read(dumpOutput));
            // A loop would repeat them many times a second.
            Thread.sleep(2000);
            List<String> dumped = new ArrayList<>(JackToolTest.dumpedSince(dumpOutput, before));
            Collections.sort(dumped);
            assertEquals(List.of("90 3d 64", "90 3e 64", "90 3f 64", "90 40 64", "90 40 64"),
                    dumped.subList(0, Math.min(dumped.size(), 12)),
                    dumped.size() + " events: each forwarder's notes once, the other program's through both\n"
                            + one.drained() + "\n" + two.drained());
            // Each has a JACK port that listens to Other Out now, and one that sends to the dump:
            // neither program lists its own or the other's, inputs or outputs.
            for (Running forwarder : List.of(one, two)) {
                tell(forwarder, "list");
                assertNotNull(forwarder.await(l -> l.equals("listed")), forwarder.seen());
                for (String line : forwarder.drained().split("\n"))
                    assertFalse((line.startsWith("opened ") || line.startsWith("listed "))
                                    && line.contains("ForwardingChild"),
                            line + "\n" + forwarder.seen());
            }
        }
    }

    /**
     * Names that JACK cannot take make no port, and the exception says why: a name no listing can
     * show is refused at once; two sources of one name are told apart by findInput's message.
     */
    @Test
    void virtualPortNamesThatCannotBePublishedAreRefusedWithTheReason() throws Exception {
        try (Running names = child(VirtualNamesChild.class)) {
            assertNotNull(names.await(l -> l.startsWith("twin ")), names.seen());
            String[][] expected = {
                    {"empty", "MidiUnavailableException: ", "jack: JACK takes no port without a name"},
                    {"long", "MidiUnavailableException: ", "the name is 10000 bytes long, and JACK takes at most"},
                    {"link", "MidiUnavailableException: ",
                            "has the form of the names that tessmidi gives its own JACK ports"},
                    {"newline", "IllegalArgumentException: ", "may not hold the control character U+000A (at index 3)"},
                    {"tab", "IllegalArgumentException: ", "may not hold the control character U+0009 (at index 3)"},
                    {"surrogate", "IllegalArgumentException: ", "may not hold the lone surrogate U+D800 (at index 1)"},
                    {"plain", "ok", ""},
            };
            for (String[] e : expected) {
                for (String kind : List.of(" source ", " destination ")) {
                    String line = null;
                    for (String seen : names.all)
                        if (seen.startsWith(e[0] + kind)) line = seen;
                    assertNotNull(line, e[0] + kind + "\n" + names.seen());
                    assertTrue(line.startsWith(e[0] + kind + e[1]) && line.contains(e[2]), line);
                }
            }
            // A long name is cut short in the message.
            for (String seen : names.all)
                if (seen.startsWith("long "))
                    assertTrue(seen.length() < 400 && seen.contains("(10000 characters)"), seen);
            String twin = names.all.get(names.all.size() - 1);
            assertTrue(twin.startsWith("twin 2 MIDI inputs are called \"Twin\": "), twin);
            assertEquals(2, twin.split("published as JACK port VirtualNamesChild out:Twin", -1).length - 1, twin);
            assertTrue(twin.contains("published as JACK port VirtualNamesChild out:Twin 2"), twin);
        }
    }

    /** A newline in the program's name becomes '-' in JACK's names: one published name, whole. */
    @Test
    void aControlCharacterInTheClientNameLeavesThePublishedNamesWhole() throws Exception {
        try (Running child =
                        child(List.of("-Dtessmidi.client.name=Two\nLines"), VirtualSourceChild.class, "Java Out")) {
            assertNotNull(child.await(l -> l.equals("ready")), child.seen());
            List<String> published = new ArrayList<>();
            for (String line : child.all)
                if (line.startsWith("published as ")) published.add(line);
            assertTrue(published.contains("published as JACK port Two-Lines out:Java Out"), child.seen());
            for (String line : published)
                assertTrue(line.startsWith("published as JACK port ") || line.startsWith("published as ALSA port "),
                        child.seen());
        }
    }
}
