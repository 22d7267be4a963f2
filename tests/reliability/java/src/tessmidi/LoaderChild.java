package tessmidi;

/** Loads the library the way a user's program does, and says what came of it. */
public final class LoaderChild {
    private LoaderChild() {}

    public static void main(String[] args) {
        try {
            System.out.println("loaded: " + new MidiSetup().nGetNumberOfSources() + " sources");
        } catch (Throwable refused) {
            System.out.println("refused: " + refused);
        }
    }
}
