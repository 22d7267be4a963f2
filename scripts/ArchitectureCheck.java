import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;

/**
 * Checks that a page of the docs names only what exists: every file and folder, every function,
 * class and constant. The page says which notation it follows; in short, only what stands in
 * backticks is read, and each such span is one of these:
 *
 * <ul>
 *   <li>a path, a span with a slash in it and no space (a folder may end in one, {@code java/}) ({@code
 * platform/src/LayerDelivery.cpp},
 *       {@code tests/java/support}): a file or folder from the root of the tree (one with a part
 *       in capitals alone, such as {@code platform/src/NAME/}, is a pattern and is text);
 *   <li>a file name, a span without a slash that ends in a source or build file's extension
 *       ({@code AlsaOutput.cpp}): some file of the tree has that name;
 *   <li>a name, an identifier or identifiers joined by {@code ::} or {@code .}, perhaps with
 *       {@code ()} behind it ({@code Layer::received}, {@code InputPoller.run}, {@code
 *       nAwaitInput}): it stands as a word in a source file (the docs do not count), and a joined
 *       name either stands so as a whole or its last part stands in a file that declares the part
 *       before it as a class, struct, interface, enum or namespace;
 *   <li>a call or an element written as code ({@code Layer::addEndpoint(this, kind, tag)},
 *       {@code midiBuffer[port index]}): its name before the parenthesis or bracket is a name;
 *   <li>anything else (a word in capitals alone such as {@code NAME}, a port name such as {@code
 *       ~out_N}, a piece of code with spaces) is text and not checked; {@code --list} shows it.
 * </ul>
 *
 * <p>A table with a column "file" and a column "function", "class" or "names" says more: the names
 * in a row's second column (split at arrows and commas) stand, every part of each, as words in
 * the file of that row. So renaming a function that a row names fails the check even where the
 * old name lives on elsewhere.
 *
 * <p>Usage: {@code java scripts/ArchitectureCheck.java [--list] PAGE...}, from the root of the tree.
 * Prints what is missing, one line each, and exits with 1 if anything is.
 */
public final class ArchitectureCheck {
    private static final Pattern SPAN = Pattern.compile("`([^`\n]+)`");
    private static final Pattern PATH = Pattern.compile("[A-Za-z0-9_.-]+((/[A-Za-z0-9_.-]+)+/?|/)");
    private static final Pattern FILE_NAME =
            Pattern.compile("[A-Za-z0-9_.-]+\\.(java|cpp|h|c|mm|sh|py|cmake|txt|json|map|apple|md)");
    private static final Pattern NAME =
            Pattern.compile("~?[A-Za-z_][A-Za-z0-9_]*((::|\\.)~?[A-Za-z_][A-Za-z0-9_]*)*(\\(\\))?");
    /** A call or an element as code writes it: the name before the parenthesis or bracket counts. */
    private static final Pattern USE =
            Pattern.compile("(~?[A-Za-z_][A-Za-z0-9_]*((::|\\.)[A-Za-z_][A-Za-z0-9_]*)*)[(\\[].*[)\\]]");
    private static final Pattern PLACEHOLDER = Pattern.compile("[A-Z]+");
    private static final Set<String> SOURCE_ENDINGS =
            Set.of(".java", ".cpp", ".h", ".c", ".mm", ".cmake", ".sh", ".py", ".map", ".apple");

    private final Path root;
    private final List<String> allFiles;
    private final Map<String, String> sources = new LinkedHashMap<>();
    private final Map<String, Pattern> words = new LinkedHashMap<>();
    private final List<String> missing = new ArrayList<>();
    private final Set<String> text = new LinkedHashSet<>();
    private int checked;

    private ArchitectureCheck(Path root) throws IOException {
        this.root = root;
        allFiles = filesOfTree(root);
        for (String file : allFiles) {
            if (file.startsWith("docs/") || !isSource(file)) continue;
            Path path = root.resolve(file);
            if (Files.isRegularFile(path)) sources.put(file, Files.readString(path, StandardCharsets.ISO_8859_1));
        }
    }

    public static void main(String[] args) throws IOException {
        boolean list = false;
        List<String> pages = new ArrayList<>();
        for (String arg : args) {
            if (arg.equals("--list")) list = true;
            else pages.add(arg);
        }
        if (pages.isEmpty()) {
            System.err.println("usage: java scripts/ArchitectureCheck.java [--list] PAGE...");
            System.exit(2);
        }
        ArchitectureCheck check = new ArchitectureCheck(Paths.get("."));
        for (String page : pages) check.page(page);
        if (list) {
            for (String span : check.text) System.out.println("not checked: `" + span + "`");
        }
        if (!check.missing.isEmpty()) {
            System.err.println("named in the docs but not in the tree:");
            for (String line : check.missing) System.err.println("  " + line);
            System.exit(1);
        }
        System.out.println("architecture: " + check.checked + " names and paths of " + String.join(", ", pages)
                + " found in the tree");
    }

    private void page(String page) throws IOException {
        List<String> lines = Files.readAllLines(Paths.get(page), StandardCharsets.UTF_8);
        List<String> header = null;
        int fileColumn = -1;
        int namesColumn = -1;
        boolean inFence = false;
        for (int i = 0; i < lines.size(); i++) {
            String line = lines.get(i);
            String where = page + ":" + (i + 1);
            if (line.startsWith("```")) {
                inFence = !inFence;
                continue;
            }
            if (inFence) continue;
            Matcher span = SPAN.matcher(line);
            while (span.find()) span(span.group(1).trim(), where);
            if (!line.startsWith("|")) {
                header = null;
                continue;
            }
            List<String> cells = cells(line);
            if (header == null) {
                header = cells;
                header.replaceAll(cell -> cell.toLowerCase(Locale.ROOT));
                fileColumn = header.indexOf("file");
                namesColumn = -1;
                for (String column : List.of("function", "class", "names")) {
                    if (namesColumn < 0) namesColumn = header.indexOf(column);
                }
                continue;
            }
            if (cells.stream().allMatch(cell -> cell.matches(":?-+:?"))) continue;
            if (fileColumn < 0 || namesColumn < 0 || fileColumn >= cells.size() || namesColumn >= cells.size())
                continue;
            row(cells.get(fileColumn), cells.get(namesColumn), where);
        }
    }

    private void span(String span, String where) {
        if (PATH.matcher(span).matches() && !hasPlaceholder(span)) {
            checked++;
            if (!Files.exists(root.resolve(span))) missing.add(where + ": no file or folder " + span);
        } else if (FILE_NAME.matcher(span).matches()) {
            checked++;
            boolean found = allFiles.stream().anyMatch(file -> file.equals(span) || file.endsWith("/" + span));
            if (!found) missing.add(where + ": no file named " + span);
        } else if (NAME.matcher(span).matches() && !PLACEHOLDER.matcher(span).matches()) {
            checked++;
            String name = span.endsWith("()") ? span.substring(0, span.length() - 2) : span;
            if (!nameExists(name)) missing.add(where + ": " + name + " stands in no source file");
        } else if (USE.matcher(span).matches()) {
            Matcher use = USE.matcher(span);
            use.matches();
            span(use.group(1), where);
        } else {
            text.add(span);
        }
    }

    /** Whether a path holds a part in capitals alone, such as platform/src/NAME/. */
    private static boolean hasPlaceholder(String path) {
        for (String part : path.split("/")) {
            if (PLACEHOLDER.matcher(part).matches()) return true;
        }
        return false;
    }

    /** The names of one row of a table with a file: each stands in that very file. */
    private void row(String fileCell, String namesCell, String where) {
        Matcher fileSpan = SPAN.matcher(fileCell);
        if (!fileSpan.find()) return;
        String file = fileSpan.group(1).trim();
        String content = sources.get(file);
        if (content == null) return;  // a missing file is told by the span check
        Matcher span = SPAN.matcher(namesCell);
        while (span.find()) {
            for (String name : span.group(1).split("\\s*(→|,|\\s)\\s*")) {
                if (name.endsWith("()")) name = name.substring(0, name.length() - 2);
                if (name.isEmpty() || !NAME.matcher(name).matches()) continue;
                checked++;
                for (String part : name.split("::|\\.")) {
                    if (!hasWord(content, part)) {
                        missing.add(where + ": " + name + " is not in " + file + " (no " + part + " there)");
                        break;
                    }
                }
            }
        }
    }

    private boolean nameExists(String name) {
        String[] parts = name.split("::|\\.");
        if (parts.length == 1) return sources.values().stream().anyMatch(content -> hasWord(content, name));
        if (sources.values().stream().anyMatch(content -> hasWord(content, name))) return true;
        String owner = parts[parts.length - 2];
        String member = parts[parts.length - 1];
        Pattern declares = Pattern.compile("\\b(class|struct|interface|enum|record|namespace)\\s+"
                + Pattern.quote(owner.replace("~", "")) + "\\b");
        return sources.values().stream().anyMatch(
                content -> declares.matcher(content).find() && hasWord(content, member));
    }

    private boolean hasWord(String content, String word) {
        Pattern pattern = words.computeIfAbsent(
                word, w -> Pattern.compile("(?<![A-Za-z0-9_])" + Pattern.quote(w) + "(?![A-Za-z0-9_])"));
        return pattern.matcher(content).find();
    }

    private static List<String> cells(String line) {
        String body = line.trim();
        if (body.startsWith("|")) body = body.substring(1);
        if (body.endsWith("|")) body = body.substring(0, body.length() - 1);
        List<String> cells = new ArrayList<>();
        for (String cell : body.split("\\|", -1)) cells.add(cell.trim());
        return cells;
    }

    private static boolean isSource(String file) {
        String name = file.substring(file.lastIndexOf('/') + 1);
        if (name.equals("CMakeLists.txt")) return true;
        int dot = name.lastIndexOf('.');
        return dot >= 0 && SOURCE_ENDINGS.contains(name.substring(dot));
    }

    /**
     * The files git tracks or would (untracked, not ignored); outside a checkout, every file below the root but the
     * build trees.
     */
    private static List<String> filesOfTree(Path root) throws IOException {
        try {
            Process git = new ProcessBuilder("git", "ls-files", "-z", "--cached", "--others", "--exclude-standard")
                                  .directory(root.toFile())
                                  .start();
            String out = new String(git.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            if (git.waitFor() == 0 && !out.isEmpty()) {
                List<String> files = new ArrayList<>(List.of(out.split("\0")));
                Set<String> folders = new LinkedHashSet<>();
                for (String file : files) {
                    for (int slash = file.indexOf('/'); slash >= 0; slash = file.indexOf('/', slash + 1)) {
                        folders.add(file.substring(0, slash));
                    }
                }
                files.addAll(folders);
                return files;
            }
        } catch (IOException | InterruptedException noGit) {
            // walked below
        }
        try (Stream<Path> walk = Files.walk(root)) {
            return walk.map(path -> root.relativize(path).toString().replace('\\', '/'))
                    .filter(file -> !file.isEmpty() && !file.startsWith("build/") && !file.startsWith(".git/"))
                    .collect(Collectors.toList());
        }
    }
}
