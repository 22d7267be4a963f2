package tessmidi;

import tessmidi.tool.Tool;

/**
 * The entry point of {@code java -jar tessmidi.jar COMMAND ...}; {@link Tool} tells the commands.
 * With the Debian package it runs as:
 *
 * <pre>{@code
 * java -cp /usr/share/java/tessmidi.jar tessmidi.Main list
 * }</pre>
 */
public final class Main {
    private Main() {}

    /**
     * Runs the tool and exits with its status (0 done, 1 failed, 2 wrong arguments).
     *
     * @param args the command and its arguments, as {@link Tool#run} takes them
     */
    public static void main(String[] args) {
        // The tool's JACK clients are called "tessmidi", not after its main class.
        if (System.getProperty("tessmidi.client.name") == null) System.setProperty("tessmidi.client.name", "tessmidi");
        System.exit(Tool.runAsTheProcess(args));
    }
}
