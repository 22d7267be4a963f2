package tessmidi.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.Random;
import java.util.stream.Stream;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.SysexMessage;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The monitor's one line per message, from the tool's own package: the decoder is the tool's and
 * no part of the public API.
 */
class MessageTextTest {
    static Stream<Arguments> decodedMessages() throws Exception {
        return Stream.of(Arguments.of(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100), "note-on ch 1 C4 vel 100"),
                Arguments.of(new ShortMessage(ShortMessage.NOTE_OFF, 15, 69, 0), "note-off ch 16 A4 vel 0"),
                Arguments.of(new ShortMessage(ShortMessage.NOTE_ON, 9, 0, 1), "note-on ch 10 C-1 vel 1"),
                Arguments.of(
                        new ShortMessage(ShortMessage.CONTROL_CHANGE, 1, 7, 90), "control-change ch 2 cc 7 value 90"),
                Arguments.of(new ShortMessage(ShortMessage.PROGRAM_CHANGE, 2, 5, 0), "program-change ch 3 program 5"),
                Arguments.of(new ShortMessage(ShortMessage.PITCH_BEND, 0, 0, 64), "pitch-bend ch 1 0"),
                Arguments.of(new ShortMessage(ShortMessage.PITCH_BEND, 0, 127, 127), "pitch-bend ch 1 8191"),
                Arguments.of(new ShortMessage(ShortMessage.TIMING_CLOCK), "clock"),
                Arguments.of(new ShortMessage(ShortMessage.SONG_POSITION_POINTER, 1, 1), "song-position 129"),
                Arguments.of(new SysexMessage(new byte[] {(byte) 0xF0, 0x7E, 0x7F, 0x09, 0x01, (byte) 0xF7}, 6),
                        "sysex 6 bytes F0 7E 7F 09 01 F7"));
    }

    @ParameterizedTest
    @MethodSource("decodedMessages")
    void monitorDecodesMessages(javax.sound.midi.MidiMessage message, String text) {
        assertEquals(text, MessageText.of(message));
    }

    @Test
    void longSysexIsShortenedInTheMonitor() throws Exception {
        byte[] wire = new byte[100];
        Random random = new Random(0);
        wire[0] = (byte) 0xF0;
        for (int i = 1; i < wire.length - 1; i++) wire[i] = (byte) random.nextInt(128);
        wire[wire.length - 1] = (byte) 0xF7;
        String text = MessageText.of(new SysexMessage(wire, wire.length));
        assertTrue(text.startsWith("sysex 100 bytes F0 "), text);
        assertTrue(text.endsWith(" ..."), text);
        assertEquals(Arrays.asList("sysex", "100", "bytes"), Arrays.asList(text.split(" ")).subList(0, 3));
    }
}
