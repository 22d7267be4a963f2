import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import javax.xml.parsers.DocumentBuilderFactory;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.NodeList;

/**
 * The totals of a run of scripts/test.sh, read from the result files that the runners write
 * themselves: CTest's JUnit file of each ctest run, the JUnit console's reports (those of the
 * JUnit suites that CTest runs, each of which counts as its own test cases instead of one test,
 * and those of the stages that run JUnit directly) and a line for each scripted check. Skipped
 * tests are counted apart, with the reason each runner gave. The last line, "total: N passed, N
 * failed, N skipped", adds up every stage.
 *
 * <p>The manifest has one line per result, its fields separated by tabs:
 * <pre>
 *   ctest  STAGE  CTEST_JUNIT_FILE  JUNIT_REPORTS_FOLDER (one folder per CTest test of that name)
 *   junit  STAGE  JUNIT_REPORTS_FOLDER
 *   check  STAGE  NAME  passed|failed|skipped  [REASON]
 * </pre>
 *
 * <p>Usage: {@code java scripts/TestSummary.java MANIFEST}
 */
public final class TestSummary {
    private static final class Counts {
        int passed;
        int failed;
        int skipped;
        final List<String> failures = new ArrayList<>();
    }

    private final Map<String, Counts> stages = new LinkedHashMap<>();
    /** Reason to the tests skipped for it. */
    private final Map<String, List<String>> skipReasons = new LinkedHashMap<>();

    public static void main(String[] args) throws Exception {
        TestSummary summary = new TestSummary();
        for (String line : Files.readAllLines(Paths.get(args[0]), StandardCharsets.UTF_8)) {
            if (line.isEmpty()) continue;
            String[] f = line.split("\t", -1);
            switch (f[0]) {
                case "ctest":
                    summary.ctest(f[1], Paths.get(f[2]), Paths.get(f[3]));
                    break;
                case "junit":
                    summary.junitFolder(f[1], Paths.get(f[2]), "");
                    break;
                case "check":
                    summary.check(f[1], f[2], f[3], f.length > 4 ? f[4] : "");
                    break;
                default:
                    throw new IllegalArgumentException("not a manifest line: " + line);
            }
        }
        summary.print();
    }

    private Counts stage(String name) {
        return stages.computeIfAbsent(name, n -> new Counts());
    }

    private void skip(String stage, String test, String reason) {
        stage(stage).skipped++;
        String why = reason == null || reason.trim().isEmpty() ? "no reason given" : reason.trim();
        skipReasons.computeIfAbsent(why, r -> new ArrayList<>()).add(stage + ": " + test);
    }

    private void fail(String stage, String test) {
        Counts counts = stage(stage);
        counts.failed++;
        counts.failures.add(test);
    }

    private void check(String stage, String name, String result, String reason) {
        switch (result) {
            case "passed":
                stage(stage).passed++;
                break;
            case "failed":
                fail(stage, name);
                break;
            case "skipped":
                skip(stage, name, reason);
                break;
            default:
                throw new IllegalArgumentException("no result " + result + " for " + name);
        }
    }

    private void ctest(String stage, Path file, Path reports) throws Exception {
        stage(stage);
        if (!Files.exists(file)) {
            fail(stage, "its CTest run left no result file " + file);
            return;
        }
        NodeList cases = parse(file).getElementsByTagName("testcase");
        for (int i = 0; i < cases.getLength(); i++) {
            Element test = (Element) cases.item(i);
            String name = test.getAttribute("name");
            String status = test.getAttribute("status");
            Path suite = reports.resolve(name);
            Counts before = snapshot(stage);
            boolean expanded = ("run".equals(status) || "fail".equals(status)) && Files.isDirectory(suite)
                    && junitFolder(stage, suite, name + " ") > 0;
            if ("run".equals(status)) {
                if (!expanded) stage(stage).passed++;
            } else if ("fail".equals(status)) {
                // A JUnit suite whose cases all passed yet whose JVM failed still fails once.
                if (!expanded || stage(stage).failed == before.failed) fail(stage, name);
            } else if ("disabled".equals(status)) {
                skip(stage, name, "disabled in CTest");
            } else if (test.getElementsByTagName("skipped").getLength() > 0) {
                skip(stage, name, gtestSkipReason(text(test, "system-out")));
            } else {
                fail(stage, name + " (did not run)");
            }
        }
    }

    private Counts snapshot(String stage) {
        Counts copy = new Counts();
        copy.failed = stage(stage).failed;
        return copy;
    }

    /** GoogleTest prints "file:line: Skipped" and the reason on the next line. */
    private static String gtestSkipReason(String output) {
        String[] lines = output.split("\n");
        for (int i = 0; i + 1 < lines.length; i++) {
            if (lines[i].trim().endsWith(": Skipped") && !lines[i + 1].startsWith("[")) return lines[i + 1];
        }
        return "";
    }

    /** Counts the test cases of a JUnit console's reports folder; returns how many there were. */
    private int junitFolder(String stage, Path folder, String prefix) throws Exception {
        File[] files = folder.toFile().listFiles((dir, name) -> name.startsWith("TEST-") && name.endsWith(".xml"));
        if (files == null) {
            fail(stage, prefix + "left no JUnit reports in " + folder);
            return 0;
        }
        int seen = 0;
        for (File file : files) {
            NodeList cases = parse(file.toPath()).getElementsByTagName("testcase");
            for (int i = 0; i < cases.getLength(); i++) {
                Element test = (Element) cases.item(i);
                String name = prefix + test.getAttribute("classname") + "." + test.getAttribute("name");
                seen++;
                if (test.getElementsByTagName("failure").getLength() > 0
                        || test.getElementsByTagName("error").getLength() > 0) {
                    fail(stage, name);
                } else if (test.getElementsByTagName("skipped").getLength() > 0) {
                    Element skipped = (Element) test.getElementsByTagName("skipped").item(0);
                    String reason = skipped.getTextContent().isEmpty() ? skipped.getAttribute("message")
                                                                       : skipped.getTextContent();
                    skip(stage, name, junitSkipReason(reason));
                } else {
                    stage(stage).passed++;
                }
            }
        }
        return seen;
    }

    /** The first line of an aborted test's report, without the exception's name. */
    private static String junitSkipReason(String text) {
        String line = text.split("\n", 2)[0];
        line = line.replaceFirst("^parent was skipped: ", "");
        line = line.replaceFirst("^org\\.opentest4j\\.TestAbortedException: ", "");
        return line.replaceFirst("^Assumption failed: ", "");
    }

    private static String text(Element element, String child) {
        NodeList nodes = element.getElementsByTagName(child);
        return nodes.getLength() == 0 ? "" : nodes.item(0).getTextContent();
    }

    private static Document parse(Path file) throws Exception {
        // CTest writes characters that XML 1.0 forbids as [NON-XML-CHAR-...]; the rest is plain XML.
        return DocumentBuilderFactory.newInstance().newDocumentBuilder().parse(file.toFile());
    }

    private void print() {
        int passed = 0;
        int failed = 0;
        int skipped = 0;
        System.out.println("== summary");
        for (Map.Entry<String, Counts> entry : stages.entrySet()) {
            Counts c = entry.getValue();
            System.out.printf("%s: %d passed, %d failed, %d skipped%n", entry.getKey(), c.passed, c.failed, c.skipped);
            for (String failure : c.failures) System.out.println("  failed: " + failure);
            passed += c.passed;
            failed += c.failed;
            skipped += c.skipped;
        }
        for (Map.Entry<String, List<String>> entry : skipReasons.entrySet()) {
            List<String> tests = entry.getValue();
            System.out.printf("skipped %d, %s: %s%s%n", tests.size(), entry.getKey(),
                    String.join(", ", tests.subList(0, Math.min(3, tests.size()))),
                    tests.size() > 3 ? " and " + (tests.size() - 3) + " more" : "");
        }
        System.out.printf("total: %d passed, %d failed, %d skipped%n", passed, failed, skipped);
    }
}
