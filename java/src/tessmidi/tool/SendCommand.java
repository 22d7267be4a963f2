package tessmidi.tool;

import java.util.ArrayList;
import java.util.List;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import tessmidi.MessageAssembler;

/**
 * The command {@code send NAME HEX...}. It sends bytes to the output NAME. The bytes are hex, one
 * or more per argument ({@code 90 3C 64}, {@code 903C64}). They may hold several messages, running
 * status and SysEx included, and must end with a complete message.
 */
final class SendCommand {
    private SendCommand() {}

    static int run(String[] args) throws UsageException, CommandFailure, MidiUnavailableException {
        if (args.length < 2) throw new UsageException("send takes a device name and hex bytes: send NAME HEX...");
        List<MidiMessage> messages = parse(args, 1);
        MidiDevice device = Devices.output(args[0]);
        CommandFailure.open(device, args[0]);
        try {
            Receiver receiver = device.getReceiver();
            for (MidiMessage message : messages) receiver.send(message, -1);
        } catch (MidiUnavailableException | RuntimeException e) {
            throw new CommandFailure("cannot send to \"" + args[0] + "\": " + CommandFailure.reason(e));
        } finally {
            device.close();
        }
        Output.println("sent " + messages.size() + (messages.size() == 1 ? " message" : " messages") + " to \""
                + args[0] + "\"");
        return 0;
    }

    static List<MidiMessage> parse(String[] args, int first) throws UsageException {
        StringBuilder digits = new StringBuilder();
        for (int i = first; i < args.length; i++) {
            String arg = args[i].startsWith("0x") || args[i].startsWith("0X") ? args[i].substring(2) : args[i];
            if (!arg.matches("([0-9A-Fa-f]{2})+")) {
                throw new UsageException("not hex bytes: \"" + args[i] + "\" (write bytes as 90 3C 64)");
            }
            digits.append(arg);
        }
        byte[] bytes = new byte[digits.length() / 2];
        for (int i = 0; i < bytes.length; i++) {
            bytes[i] = (byte) Integer.parseInt(digits.substring(2 * i, 2 * i + 2), 16);
        }
        if ((bytes[0] & 0xFF) < 0x80) throw new UsageException("the bytes must begin with a status byte (80..FF)");
        List<MidiMessage> messages = new ArrayList<>();
        MessageAssembler assembler = new MessageAssembler((message, timeStamp) -> messages.add(message));
        assembler.accept(bytes, -1);
        if (assembler.hasPartialMessage()) throw new UsageException("the bytes end in the middle of a message");
        if (messages.isEmpty()) throw new UsageException("the bytes hold no complete MIDI message");
        return messages;
    }
}
