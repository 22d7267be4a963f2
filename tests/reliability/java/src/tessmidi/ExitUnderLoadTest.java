package tessmidi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/** The JVM ending under input load, 100 times in three ways: it always ends cleanly. */
class ExitUnderLoadTest {
    private static final String[] MODES = {"exit", "thread-exit", "halt"};

    @Test
    void jvmEndsCleanlyUnderLoadEveryTime() throws Exception {
        int runs = Integer.getInteger("exit.runs", 100);
        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        ExecutorService pool = Executors.newFixedThreadPool(2);
        List<Future<String>> results = new ArrayList<>();
        for (int run = 0; run < runs; run++) {
            String mode = MODES[run % MODES.length];
            String seed = Integer.toString(run);
            results.add(pool.submit(() -> {
                ProcessBuilder child = new ProcessBuilder(java, "-Xss4m",
                        "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp",
                        System.getProperty("reliability.classpath"), "tessmidi.ExitUnderLoad", mode, seed);
                child.redirectErrorStream(true);
                child.redirectOutput(ProcessBuilder.Redirect.DISCARD);
                Process process = child.start();
                if (!process.waitFor(120, TimeUnit.SECONDS)) {
                    process.destroyForcibly();
                    return mode + " " + seed + ": hangs";
                }
                return process.exitValue() == 0 ? null : mode + " " + seed + ": status " + process.exitValue();
            }));
        }
        List<String> failures = new ArrayList<>();
        for (Future<String> result : results) {
            String failure = result.get();
            if (failure != null) failures.add(failure);
        }
        pool.shutdown();
        assertTrue(pool.awaitTermination(1, TimeUnit.MINUTES));
        assertEquals("[]", failures.toString(), "runs that did not end cleanly, of " + runs);
        System.out.println("ExitUnderLoadTest: " + runs + " runs ended cleanly");
    }
}
