/**
 * A {@code javax.sound.midi} device provider with a native core. Put {@code tessmidi.jar} on the
 * class path, and {@link javax.sound.midi.MidiSystem} lists the system's MIDI sources (input
 * devices, with transmitters) and destinations (output devices, with receivers). They are the
 * built-in virtual bus "Bus 1", and off macOS the ports of the ALSA sequencer and of a running
 * JACK server.
 *
 * <p>The public API is these types, and no others. Every other class of the package is the
 * package's own and may change in any release:
 *
 * <ul>
 *   <li>{@link tessmidi.MMidiDeviceProvider}, the provider that {@code MidiSystem} finds through
 *       {@code META-INF/services}. Applications that only use {@code MidiSystem} never name it,
 *       nor any other class of this package. It is final, because its devices are had through
 *       {@code MidiSystem}, never by extending it.
 *   <li>{@link tessmidi.MidiDevices}, which finds a device the way users name it (its name, or a
 *       JACK port's full name).
 *   <li>{@link tessmidi.VirtualPorts} and the {@link tessmidi.VirtualPort} it opens, which are MIDI
 *       ports of the program's own that other programs connect to.
 *   <li>{@link tessmidi.DeviceWatcher} and its {@link tessmidi.DeviceWatcher.Listener}, which tell
 *       of the devices as they come and go, and give the list of those present.
 *   <li>{@link tessmidi.MessageAssembler} and its {@link tessmidi.MessageAssembler.Output}, which
 *       cut a MIDI byte stream from anywhere (a serial line, a socket, a file's dump) into {@code
 *       MidiMessage}s by the rules the input devices follow. It is API in its own right, not a
 *       helper of the tool, and the tool's {@code send} uses it just as an application would.
 *   <li>{@link tessmidi.Main} and {@link tessmidi.tool.Tool}, the command-line tool ({@code java
 *       -jar tessmidi.jar COMMAND}). The package {@link tessmidi.tool} lists its commands and is
 *       otherwise the tool's own.
 * </ul>
 *
 * <p>Some rules hold for all of them. Every device they give follows the {@code javax.sound.midi}
 * contract, with one device object per endpoint shared by the whole program. The receivers that
 * take this program's input run on one thread of the library's, "tessmidi input", and what one of
 * them throws harms no other. A system where the native library cannot be loaded lists no devices
 * of this provider and says why once.
 *
 * <p>Messages go to the {@code java.util.logging} logger {@code "tessmidi"}. They are the
 * provider's own, and the native layer's diagnostics (a JACK server that takes nothing, an ALSA
 * call that failed), at {@code WARNING}, {@code INFO} and {@code FINE}. A system whose devices
 * cannot be listed says why once, at {@code INFO}, before the first listing returns. Examples are
 * "no ALSA sequencer ports: there is no /dev/snd/seq (load the kernel module snd-seq ...)", "no
 * JACK ports: no JACK server "NAME" answered ...", or a line naming the library of ALSA or JACK
 * that is not installed. A logging configuration ({@code -Djava.util.logging.config.file})
 * silences, raises or redirects them. A handler on that logger cannot stop MIDI. What it throws
 * costs the one record, and the thread that delivers input never calls it; that thread's warnings
 * wait in a bounded queue for another thread, and a full queue drops them and says how many.
 * Records that come while the JVM shuts down go to standard error, since the logging system closes
 * its handlers then. So do the native lines still queued, all of them, in order, even when the
 * program ends at once with {@code System.exit}; with {@code Runtime.halt} they go at the
 * process's exit. Input that arrives once the JVM shuts down is dropped without a warning, since
 * nobody will read it.
 */
package tessmidi;
