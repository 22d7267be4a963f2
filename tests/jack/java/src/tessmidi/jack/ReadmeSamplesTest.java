package tessmidi.jack;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.RegisterExtension;

/**
 * Every Java program of the README, compiled and run with the README's own javac and java lines
 * (only the jar's path is this build's), against this suite's JACK server and the JACK clients
 * that the README starts, or on the bus where the README's line asks for it. A sample that no case
 * here runs fails the test, so the page cannot drift from what works.
 */
class ReadmeSamplesTest {
    /** Where the README's command lines find the jar. */
    private static final String README_JAR = "build/release/tessmidi.jar";
    private static final List<Integer> SCALE = List.of(60, 62, 64, 65, 67, 69, 71, 72);

    @RegisterExtension static final JackWorld world = new JackWorld();
    private static String readme;
    private static File dumpOutput;
    private static Path folder;

    @BeforeAll
    static void startJack() throws Exception {
        readme = new String(
                Files.readAllBytes(Paths.get(System.getProperty("tessmidi.readme"))), StandardCharsets.UTF_8);
        folder = Files.createTempDirectory("tessmidi-readme");
        dumpOutput = File.createTempFile("jack_midi_dump", ".txt");
        // The JACK clients exactly as the README starts them.
        for (String line : commandLines()) {
            List<String> words = Arrays.asList(line.split(" +"));
            if (words.get(0).equals("jack_midiseq")) {
                world.startClient(words.get(1) + ":out", null, words.toArray(new String[0]));
            } else if (words.get(0).equals("jack_midi_dump")) {
                List<String> command = new ArrayList<>(List.of("stdbuf", "-oL"));
                command.addAll(words);
                world.startClient("midi-monitor:input", dumpOutput, command.toArray(new String[0]));
            }
        }
    }

    @AfterAll
    static void stopJack() throws Exception {
        dumpOutput.delete();
        try (java.util.stream.Stream<Path> files = Files.walk(folder)) {
            files.sorted(java.util.Comparator.reverseOrder()).forEach(path -> path.toFile().delete());
        }
    }

    /** The README's Java programs by class name. */
    private static Map<String, String> samples() {
        Map<String, String> samples = new LinkedHashMap<>();
        Matcher block = Pattern.compile("(?s)```java\\n(.*?)```").matcher(readme);
        while (block.find()) {
            Matcher name = Pattern.compile("public class (\\w+)").matcher(block.group(1));
            assertTrue(name.find(), "a Java sample of the README is no complete program:\n" + block.group(1));
            samples.put(name.group(1), block.group(1));
        }
        return samples;
    }

    /**
     * The command lines of the README's shell blocks and inline code (without a trailing "&" or
     * comment).
     */
    private static List<String> commandLines() {
        List<String> lines = new ArrayList<>();
        Matcher block = Pattern.compile("(?s)```sh\\n(.*?)```").matcher(readme);
        while (block.find()) {
            for (String line : block.group(1).split("\n"))
                lines.add(line.replaceAll("\\s+#.*$", "").replaceAll("\\s*&$", "").trim());
        }
        Matcher inline = Pattern.compile("`((?:javac|java|jack_connect) [^`\\n]+)`").matcher(readme);
        while (inline.find()) lines.add(inline.group(1).trim());
        return lines;
    }

    /** The README's lines that compile or run {@code program}. */
    private static List<String> linesOf(String program, boolean compile) throws Exception {
        List<String> found = new ArrayList<>();
        for (String line : commandLines()) {
            List<String> words = Arrays.asList(line.split(" +"));
            if (compile ? words.get(0).equals("javac") && words.contains(program + ".java")
                        : words.get(0).equals("java") && words.contains(program)) {
                found.add(line.replace(README_JAR, JackWorld.providerJar().toString()));
            }
        }
        return found;
    }

    /** Writes the sample to its file and compiles it with the README's javac line. */
    private static void compile(String program) throws Exception {
        Files.write(folder.resolve(program + ".java"), samples().get(program).getBytes(StandardCharsets.UTF_8));
        List<String> javac = linesOf(program, true);
        assertEquals(1, javac.size(), "the README's javac lines for " + program + ": " + javac);
        String[] result = run(javac.get(0), null);
        assertEquals("0", result[0], "javac " + program + ":\n" + result[1] + result[2]);
    }

    /** Runs a command line to its end: exit status, standard output, standard error. */
    private static String[] run(String line, String input) throws Exception {
        File errors = File.createTempFile("tessmidi-readme", ".err");
        try {
            Process process = world.shell(line, folder.toFile()).redirectError(errors).start();
            if (input != null) process.getOutputStream().write(input.getBytes(StandardCharsets.UTF_8));
            process.getOutputStream().close();
            String out = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            if (!process.waitFor(60, TimeUnit.SECONDS)) {
                process.destroyForcibly();
                return new String[] {"timeout", out, JackWorld.read(errors)};
            }
            return new String[] {Integer.toString(process.exitValue()), out, JackWorld.read(errors)};
        } finally {
            errors.delete();
        }
    }

    @Test
    void everySampleIsRunHere() {
        assertEquals(List.of("Scale", "Echo"), new ArrayList<>(samples().keySet()));
    }

    /** The scale goes to jack_midi_dump on JACK, or back to the program itself on the bus. */
    @Test
    void scaleSendsTheScaleAndPrintsWhatTheSourceSends() throws Exception {
        compile("Scale");
        List<String> runs = linesOf("Scale", false);
        assertEquals(2, runs.size(), "one run on JACK and one on the bus: " + runs);
        for (String line : runs) {
            boolean bus = line.contains("-Dtessmidi.bus=true");
            String before = JackWorld.read(dumpOutput);
            String[] result = run(line, null);
            assertEquals("0", result[0], line + ":\n" + result[1] + result[2]);
            List<String> expected = new ArrayList<>();
            for (int note : SCALE) {
                expected.add(String.format("90 %02x 64", note));
                expected.add(String.format("80 %02x 00", note));
            }
            if (bus) {
                List<String> printed = new ArrayList<>();
                Matcher matcher = Pattern.compile("(?m)^from Bus 1:((?: [0-9A-F]{2})+)$").matcher(result[1]);
                while (matcher.find()) printed.add(matcher.group(1).trim().toLowerCase());
                assertEquals(expected, printed, result[1]);
            } else {
                // jack_midiseq plays C4 twice a second while the scale takes two seconds.
                assertTrue(
                        Pattern.compile("(?m)^from Sequencer:out: 9[0-9A-F] 3C [0-9A-F]{2}$").matcher(result[1]).find(),
                        result[1] + result[2]);
                assertTrue(JackWorld.waitUntil(
                        ()
                                -> JackToolTest.dumpedSince(dumpOutput, before).size() >= expected.size(),
                        JackWorld.WAIT_MILLIS));
                assertEquals(expected, JackToolTest.dumpedSince(dumpOutput, before));
            }
        }
    }

    /** Echo's ports appear in JACK; connected as the README says, an octave up reaches jack_midi_dump. */
    @Test
    void echoPlaysWhatArrivesAnOctaveHigher() throws Exception {
        compile("Echo");
        List<String> runs = linesOf("Echo", false);
        assertEquals(1, runs.size(), runs.toString());
        String before = JackWorld.read(dumpOutput);
        try (Running echo = new Running(world.shell(runs.get(0), folder.toFile()))) {
            String published = echo.await(line -> line.contains("JACK port"));
            assertNotNull(published, echo.seen());
            assertTrue(
                    published.contains("JACK port Echo:Echo In") && published.contains("JACK port Echo out:Echo Out"),
                    published);
            List<String> connects = new ArrayList<>();
            for (String line : commandLines()) {
                if (line.startsWith("jack_connect")) connects.add(line);
            }
            assertEquals(List.of("jack_connect Sequencer:out \"Echo:Echo In\""), connects);
            assertEquals("0", run(connects.get(0), null)[0]);
            assertEquals(0, world.jackCommand("jack_connect", "Echo out:Echo Out", "midi-monitor:input"));
            // jack_midiseq's C4 (3C) comes back as C5 (48).
            assertTrue(JackWorld.waitUntil(()
                                                   -> JackToolTest.dumpedSince(dumpOutput, before)
                                                              .stream()
                                                              .anyMatch(e -> e.matches("9. 48 ..")),
                               JackWorld.WAIT_MILLIS),
                    JackToolTest.dumpedSince(dumpOutput, before).toString());
            // Enter ends it, and it closes its ports.
            echo.process.getOutputStream().write('\n');
            echo.process.getOutputStream().flush();
            assertTrue(echo.process.waitFor(30, TimeUnit.SECONDS));
            assertEquals(0, echo.process.exitValue());
            assertTrue(JackWorld.waitUntil(() -> !world.ports().contains("Echo:Echo In"), JackWorld.WAIT_MILLIS),
                    world.ports().toString());
        }
    }
}
