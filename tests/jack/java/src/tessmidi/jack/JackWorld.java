package tessmidi.jack;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.extension.AfterAllCallback;
import org.junit.jupiter.api.extension.BeforeAllCallback;
import org.junit.jupiter.api.extension.ExtensionContext;

/**
 * A JACK server of the tests' own (the dummy driver, under a fixed name of the suites' own) and the
 * programs that use it: JACK's example clients, and JVMs that load tessmidi.jar with
 * JACK_DEFAULT_SERVER naming that server. This JVM never loads the library itself.
 *
 * <p>A test class registers it as a static field with {@code @RegisterExtension}: the server is then
 * started before the class's own {@code @BeforeAll} methods and stopped, with every client, after
 * its {@code @AfterAll} methods.
 */
final class JackWorld implements AutoCloseable, BeforeAllCallback, AfterAllCallback {
    /** Generous: these tests run on loaded machines. */
    static final long WAIT_MILLIS = 30_000;

    final String serverName;
    private final List<Process> clients = new ArrayList<>();
    private final List<File> files = new ArrayList<>();
    private Process server;

    /**
     * With TESSMIDI_TEST_SERVER=pipewire (and PipeWire's libjack directory in
     * TESSMIDI_TEST_PIPEWIRE_JACK) the server is a headless PipeWire in a runtime folder of its own,
     * at a quantum of 256 frames, and every JACK program runs on its libjack.
     */
    static final boolean PIPEWIRE = "pipewire".equals(System.getenv("TESSMIDI_TEST_SERVER"));
    private Path runtimeFolder;

    JackWorld() {
        this("");
    }

    /**
     * A server whose name has {@code suffix} added: for tests that kill their server, which leaves
     * jackd state behind that another class's server of the same name would meet. The names are
     * fixed, never made per process: the suites hold the server one at a time, and JACK frees the
     * registry slot of a killed server only when one of the same name starts again.
     * TESSMIDI_TEST_JACK_PREFIX gives runs side by side on one machine names of their own.
     */
    JackWorld(String suffix) {
        String prefix = System.getenv("TESSMIDI_TEST_JACK_PREFIX");
        serverName = (prefix == null || prefix.isEmpty() ? "tessmidi" : prefix) + "-java" + suffix;
    }

    void startServer() throws Exception {
        if (PIPEWIRE) {
            // A server started again keeps the folder that the programs were given.
            if (runtimeFolder == null) runtimeFolder = Files.createTempDirectory("tessmidi-pipewire");  // mode 0700
            Path socket = runtimeFolder.resolve("pipewire-0");
            Files.deleteIfExists(socket);
            Files.deleteIfExists(runtimeFolder.resolve("pipewire-0.lock"));
            server = start(List.of("pipewire"), null);
            waitUntil(() -> Files.exists(socket), 20_000);
            start(List.of("pw-metadata", "-n", "settings", "0", "clock.force-quantum", "256"), null)
                    .waitFor(30, TimeUnit.SECONDS);
            return;
        }
        // Synchronous mode, with a timeout for loaded machines: see JackTestSupport.cpp.
        server = start(List.of("jackd", "--no-realtime", "-S", "-t", "250", "-n", serverName, "-d", "dummy", "-r",
                               "48000", "-p", "64"),
                null);
        Process wait = start(List.of("jack_wait", "-w", "-t", "20"), null);
        wait.waitFor(30, TimeUnit.SECONDS);
    }

    /**
     * Starts the server while programs join it by themselves, and makes no JACK client meanwhile:
     * it waits for the server's socket to appear rather than asking the server with jack_wait (see
     * JackServerRestartTest). Under PipeWire it is {@link #startServer}.
     */
    void startServerWithoutClients() throws Exception {
        if (PIPEWIRE) {
            startServer();
            return;
        }
        // jackd2's socket, jack_NAME_UID_0 in /dev/shm: one that a killed server left goes first.
        Path folder = Path.of("/dev/shm");
        java.util.function.Predicate<Path> socket = path -> {
            String file = path.getFileName().toString();
            return file.startsWith("jack_" + serverName + "_") && file.endsWith("_0");
        };
        try (java.util.stream.Stream<Path> files = Files.list(folder)) {
            for (Path file : (Iterable<Path>) files.filter(socket)::iterator) Files.deleteIfExists(file);
        }
        server = start(List.of("jackd", "--no-realtime", "-S", "-t", "250", "-n", serverName, "-d", "dummy", "-r",
                               "48000", "-p", "64"),
                null);
        waitUntil(() -> {
            try (java.util.stream.Stream<Path> files = Files.list(folder)) {
                return files.anyMatch(socket);
            } catch (IOException e) {
                return false;
            }
        }, 20_000);
    }

    /** Kills the server (SIGKILL, by its process id); {@link #startServer} starts it again under the same name. */
    void killServer() throws Exception {
        server.destroyForcibly();
        if (!server.waitFor(20, TimeUnit.SECONDS)) throw new AssertionError("the JACK server did not end");
    }

    /** Stops the server's process (SIGSTOP): no more cycles run until {@link #resumeServer}. */
    void pauseServer() throws Exception {
        signalServer("-STOP");
    }

    void resumeServer() throws Exception {
        signalServer("-CONT");
    }

    private void signalServer(String signal) throws Exception {
        if (server == null || !server.isAlive()) return;
        Process kill = new ProcessBuilder("kill", signal, Long.toString(server.pid())).start();
        kill.waitFor(10, TimeUnit.SECONDS);
    }

    /** Starts one of JACK's example clients and waits until its port is on the server. */
    Process startClient(String port, File output, String... command) throws Exception {
        for (int attempt = 0; attempt < 3; attempt++) {
            Process client = start(Arrays.asList(command), output);
            // A client that opens while the server is busy sometimes fails to join: start it again.
            waitUntil(() -> ports().contains(port) || !client.isAlive(), 10_000);
            if (client.isAlive() && ports().contains(port)) {
                clients.add(client);
                return client;
            }
            client.destroy();
        }
        throw new AssertionError("JACK client did not come up: " + String.join(" ", command));
    }

    /**
     * Starts jack_midi_dump as the destination "midi-monitor:input"; returns the file that receives
     * what it prints, line by line as it comes. The file is deleted at {@link #close}.
     */
    File startDump() throws Exception {
        File output = File.createTempFile("jack_midi_dump", ".txt");
        files.add(output);
        startClient("midi-monitor:input", output, "stdbuf", "-oL", "jack_midi_dump");
        return output;
    }

    /** The port names that jack_lsp lists. */
    List<String> ports() {
        return Arrays.asList(jackOutput("jack_lsp").split("\n"));
    }

    /** The ports connected to {@code port}, from jack_lsp -c. */
    List<String> connections(String port) {
        List<String> connected = new ArrayList<>();
        for (String line : jackOutput("jack_lsp", "-c", port).split("\n")) {
            if (line.startsWith("   ")) connected.add(line.trim());
        }
        return connected;
    }

    int jackCommand(String... command) throws Exception {
        Process process = start(Arrays.asList(command), null);
        if (!process.waitFor(30, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            return -1;
        }
        return process.exitValue();
    }

    private String jackOutput(String... command) {
        try {
            ProcessBuilder builder = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.DISCARD);
            setEnvironment(builder.environment());
            Process process = builder.start();
            byte[] out = process.getInputStream().readAllBytes();
            process.waitFor(30, TimeUnit.SECONDS);
            return new String(out, StandardCharsets.UTF_8);
        } catch (Exception e) {
            return "";
        }
    }

    /** A JVM running tessmidi.jar's tool, or a main class of these tests, against this server. */
    ProcessBuilder jvm(String... arguments) throws Exception {
        List<String> command = new ArrayList<>();
        command.add(new File(System.getProperty("java.home"), "bin/java").getPath());
        command.addAll(Arrays.asList(arguments));
        ProcessBuilder builder = new ProcessBuilder(command);
        setEnvironment(builder.environment());
        return builder;
    }

    /** A command line run by the shell against this server, with this JDK's tools first on the path. */
    ProcessBuilder shell(String commandLine, File folder) {
        ProcessBuilder builder = new ProcessBuilder("sh", "-c", commandLine).directory(folder);
        setEnvironment(builder.environment());
        String tools = new File(System.getProperty("java.home"), "bin").getPath();
        builder.environment().merge("PATH", tools, (path, jdk) -> jdk + File.pathSeparator + path);
        return builder;
    }

    static Path providerJar() throws Exception {
        Class<?> provider = Class.forName("tessmidi.MMidiDeviceProvider", false, JackWorld.class.getClassLoader());
        return new File(provider.getProtectionDomain().getCodeSource().getLocation().toURI()).toPath();
    }

    static Path testJar() throws Exception {
        return new File(JackWorld.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toPath();
    }

    private Process start(List<String> command, File output) throws IOException {
        ProcessBuilder builder = new ProcessBuilder(command);
        setEnvironment(builder.environment());
        builder.redirectError(ProcessBuilder.Redirect.DISCARD);
        builder.redirectOutput(output != null ? ProcessBuilder.Redirect.to(output) : ProcessBuilder.Redirect.DISCARD);
        return builder.start();
    }

    private void setEnvironment(Map<String, String> environment) {
        environment.put("JACK_DEFAULT_SERVER", serverName);
        environment.put("JACK_NO_AUDIO_RESERVATION", "1");
        if (PIPEWIRE) {
            environment.put("XDG_RUNTIME_DIR", runtimeFolder.toString());
            String library = System.getenv("TESSMIDI_TEST_PIPEWIRE_JACK");
            String path = environment.get("LD_LIBRARY_PATH");
            environment.put("LD_LIBRARY_PATH", path == null || path.isEmpty() ? library : library + ":" + path);
            // The tests compare bytes as sent: no note-on of velocity 0 turned into a note-off.
            environment.put("PIPEWIRE_PROPS", "{ jack.fix-midi-events = false }");
        }
    }

    static boolean waitUntil(BooleanSupplier condition, long millis) throws InterruptedException {
        long deadline = System.currentTimeMillis() + millis;
        while (!condition.getAsBoolean()) {
            if (System.currentTimeMillis() > deadline) return false;
            Thread.sleep(20);
        }
        return true;
    }

    static String read(File file) {
        try {
            return Files.readString(file.toPath(), StandardCharsets.UTF_8);
        } catch (IOException e) {
            return "";
        }
    }

    @Override
    public void beforeAll(ExtensionContext context) throws Exception {
        startServer();
    }

    @Override
    public void afterAll(ExtensionContext context) throws Exception {
        close();
    }

    /** Stops the clients, then the server, by their process ids, and deletes the dumps' files. */
    @Override
    public void close() throws Exception {
        for (Process client : clients) stop(client);
        if (server != null) stop(server);
        for (File file : files) file.delete();
        if (runtimeFolder != null) {
            try (java.util.stream.Stream<Path> files = Files.walk(runtimeFolder)) {
                files.sorted(java.util.Comparator.reverseOrder()).forEach(path -> path.toFile().delete());
            }
        }
    }

    static void stop(Process process) throws InterruptedException {
        process.destroy();
        if (!process.waitFor(20, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            process.waitFor(10, TimeUnit.SECONDS);
        }
    }
}
