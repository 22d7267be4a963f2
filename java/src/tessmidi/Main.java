package tessmidi;

import tessmidi.tool.Tool;

/** {@code java -jar tessmidi.jar COMMAND ...}: see {@link Tool}. */
public final class Main {
    private Main() {}

    public static void main(String[] args) {
        System.exit(Tool.run(args));
    }
}
