package tessmidi.jack;

import javax.sound.midi.MidiUnavailableException;
import tessmidi.MidiDevices;
import tessmidi.VirtualPort;
import tessmidi.VirtualPorts;

/**
 * Runs in a JVM of its own: tries to open a virtual source and a virtual destination under each
 * name of a fixed table and prints one line for each, "CASE source|destination ok" or "CASE
 * source|destination EXCEPTION: MESSAGE" (the message on one line); then opens two sources called
 * "Twin" and prints what {@code MidiDevices.findInput("Twin")} says, "twin MESSAGE".
 */
public final class VirtualNamesChild {
    private VirtualNamesChild() {}

    static final String[][] CASES = {
            {"empty", ""},
            {"long", "x".repeat(10_000)},
            {"link", "~out_2"},
            {"newline", "Two\nLines"},
            {"tab", "Tab\there"},
            {"surrogate", "A\uD800"},
            {"plain", "out_2"},
    };

    public static void main(String[] args) throws Exception {
        for (String[] c : CASES) {
            for (boolean source : new boolean[] {true, false}) {
                String what = c[0] + (source ? " source " : " destination ");
                try {
                    VirtualPort port = source ? VirtualPorts.openSource(c[1]) : VirtualPorts.openDestination(c[1]);
                    System.out.println(what + "ok");
                    port.close();
                } catch (IllegalArgumentException | MidiUnavailableException e) {
                    System.out.println(what + e.getClass().getSimpleName() + ": " + e.getMessage().replace('\n', ' '));
                }
            }
        }
        VirtualPort one = VirtualPorts.openSource("Twin");
        VirtualPort two = VirtualPorts.openSource("Twin");
        try {
            MidiDevices.findInput("Twin");
            System.out.println("twin found one");
        } catch (IllegalArgumentException e) {
            System.out.println("twin " + e.getMessage().replace('\n', ' '));
        }
        one.close();
        two.close();
    }
}
