package tessmidi;

/**
 * Tells the user when MidiSystem cannot see this provider. MidiSystem finds providers with a
 * ServiceLoader on the thread's context class loader (by default the application class loader),
 * so a tessmidi.jar that a program loads in a class loader of its own (a plugins/ folder) gives it
 * no devices, and nothing else would say why. What can be seen from here is the class loader that
 * loaded these classes. If neither the application class loader nor the current context class
 * loader resolves the provider's name to this very class, MidiSystem cannot list it.
 *
 * <p>Where tessmidi.jar is never loaded at all (a {@code java -jar} launcher ignores CLASSPATH),
 * no code of ours runs, and only the README can help.
 */
final class ServiceVisibility {
    private static boolean checked;

    private ServiceVisibility() {}

    /** Logs one warning the first time a provider is made where MidiSystem cannot see it. */
    static synchronized void check() {
        if (checked) return;
        checked = true;
        String problem = problem(Thread.currentThread().getContextClassLoader());
        if (problem != null) Warnings.warn(problem);
    }

    /** Why MidiSystem cannot find this provider from {@code context}, or null when it can. */
    static String problem(ClassLoader context) {
        ClassLoader application;
        try {
            application = ClassLoader.getSystemClassLoader();
        } catch (SecurityException | IllegalStateException e) {
            return null;
        }
        if (sees(application) || sees(context)) return null;
        return "tessmidi: tessmidi.jar was loaded by " + MMidiDeviceProvider.class.getClassLoader()
                + ", which javax.sound.midi.MidiSystem does not search: it lists no tessmidi devices. Put"
                + " tessmidi.jar on the application's class path (CLASSPATH, -cp, or the program's lib/ folder),"
                + " or start Java with JAVA_TOOL_OPTIONS=-Xbootclasspath/a:/path/to/tessmidi.jar; a plugins/"
                + " folder is not enough.";
    }

    private static boolean sees(ClassLoader loader) {
        if (loader == null) return false;
        try {
            return Class.forName(MMidiDeviceProvider.class.getName(), false, loader) == MMidiDeviceProvider.class;
        } catch (ClassNotFoundException | LinkageError | SecurityException e) {
            return false;
        }
    }
}
