/**
 * The command-line tool of {@code tessmidi.jar}, run as {@code java -jar tessmidi.jar COMMAND
 * [ARGUMENTS]}. {@link tessmidi.tool.Tool} runs a command. It is the package's one public class,
 * and the rest of the package is the tool's own. These are the commands:
 *
 * <table>
 * <caption>The commands of java -jar tessmidi.jar</caption>
 * <tr><th>command</th><th>what it does</th></tr>
 * <tr><td>{@code list}</td><td>every MIDI device, in or out, with its name, vendor and
 * description; under the list, why a system's devices are missing (no ALSA sequencer: load
 * {@code snd-seq}; no JACK server "NAME" answered; a library that is not installed)</td></tr>
 * <tr><td>{@code watch}</td><td>the devices present, then each one that comes or goes, as it
 * happens</td></tr>
 * <tr><td>{@code monitor NAME}</td><td>every message from the input NAME, decoded, with its
 * time</td></tr>
 * <tr><td>{@code monitor --virtual NAME}</td><td>the same for a virtual destination called NAME that
 * it makes, which other programs connect to</td></tr>
 * <tr><td>{@code record NAME FILE.mid [--seconds N]}</td><td>what arrives from the input NAME, into a
 * standard MIDI file at the times it came (480 ticks a quarter note at 120 beats a minute), until
 * Ctrl-C or for N seconds</td></tr>
 * <tr><td>{@code send NAME HEX...}</td><td>bytes in hex ({@code 90 3C 64}) to the output
 * NAME</td></tr>
 * <tr><td>{@code thru IN OUT}</td><td>everything from the input IN on to the output OUT</td></tr>
 * <tr><td>{@code play FILE.mid NAME}</td><td>a standard MIDI file in real time to the output NAME;
 * notes still sounding are silenced however it ends</td></tr>
 * <tr><td>{@code demo [--tempo FACTOR] [FILE.mid...]}</td><td>songs through the built-in bus
 * "Bus 1", saying what plays as it plays, checked message by message, with the latency</td></tr>
 * <tr><td>{@code help [COMMAND]}</td><td>the commands, or what one does; {@code COMMAND --help}
 * says the same and carries nothing out</td></tr>
 * <tr><td>{@code --version}</td><td>the jar's version and its native code's</td></tr>
 * </table>
 *
 * <p>NAME is a device's name or its description, as {@code list} shows them. A name that matches
 * none gets the closest names ("did you mean ..."). The exit status is 0 when done, 1 when failed
 * and 2 for wrong arguments, and each failure gets one line on standard error. A standard output
 * that takes nothing more ends any command with status 1. That is a pipe whose reader has gone, as
 * in {@code monitor NAME | head -3}, a closed descriptor, or a full disk. The end is silent for a
 * reader that went away, and otherwise one line says why.
 */
package tessmidi.tool;
