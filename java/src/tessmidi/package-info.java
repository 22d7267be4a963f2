/**
 * A {@code javax.sound.midi} device provider with a native core: put {@code tessmidi.jar} on the
 * class path and {@link javax.sound.midi.MidiSystem} lists the system's MIDI sources (input
 * devices, with transmitters) and destinations (output devices, with receivers): the built-in
 * virtual bus "Bus 1", and off macOS the ports of the ALSA sequencer and of a running JACK server.
 *
 * <p>Applications that only use {@code MidiSystem} never name a class of this package:
 * {@link tessmidi.MMidiDeviceProvider} is found by {@code MidiSystem} through
 * {@code META-INF/services}. Two things {@code javax.sound.midi} cannot do are here:
 * {@link tessmidi.VirtualPorts} publishes MIDI ports of the program's own, which other programs
 * connect to, and {@link tessmidi.DeviceWatcher} tells of devices as they come and go. The other
 * public classes are the command-line tool ({@link tessmidi.Main}, whose commands the package
 * {@link tessmidi.tool} lists) and the
 * {@link tessmidi.MessageAssembler} that turns a MIDI byte stream into messages.
 *
 * <p>Messages go to the {@code java.util.logging} logger {@code "tessmidi"}: the provider's own,
 * and the native layer's diagnostics (a JACK server that takes nothing, an ALSA call that failed)
 * at {@code WARNING}, {@code INFO} and {@code FINE}. A system whose devices cannot be listed says
 * why once, at {@code INFO}, before the first listing returns: "no ALSA sequencer ports: there is
 * no /dev/snd/seq (load the kernel module snd-seq ...)", "no JACK ports: no JACK server "NAME"
 * answered ...", or the library of ALSA or JACK that is not installed. A logging configuration
 * ({@code -Djava.util.logging.config.file}) silences, raises or redirects them. A handler on that
 * logger cannot stop MIDI: what it throws costs the one record, and the thread that delivers input
 * never calls it (its warnings wait in a bounded queue for another thread; a full queue drops
 * them and says how many). Records that come while the JVM shuts down go to standard error, since
 * the logging system closes its handlers then; so do the native lines still queued, all of them,
 * in order, even when the program ends at once with {@code System.exit} (with {@code
 * Runtime.halt}, at the process's exit). Input that arrives once the JVM shuts down is dropped
 * without a warning: nobody will read it.
 */
package tessmidi;
