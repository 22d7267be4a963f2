package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;

import java.util.ArrayList;
import java.util.List;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.SysexMessage;
import org.junit.jupiter.api.Test;

/** Several listeners on the bus, and bursts as a sequencer sends them on a busy tick. */
class MultipleInputsTest {
    private static List<byte[]> burst(int count) {
        List<byte[]> messages = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            messages.add(Bus.bytes(0x90 | (i % 16), i % 128, 1 + (i / 128) % 127));
        }
        return messages;
    }

    private static void sendAll(Receiver receiver, List<byte[]> messages) throws Exception {
        for (byte[] wire : messages) receiver.send(new ShortMessage(wire[0] & 0xFF, wire[1], wire[2]), -1);
    }

    private static void assertSameMessages(List<byte[]> sent, List<MidiMessage> received) {
        assertEquals(sent.size(), received.size());
        for (int i = 0; i < sent.size(); i++)
            assertArrayEquals(sent.get(i), received.get(i).getMessage(), "message " + i);
    }

    @Test
    void aBurstOfAThousandMessagesArrivesComplete() throws Exception {
        try (Bus.Loop loop = new Bus.Loop()) {
            Receiver toBus = loop.toBus();
            for (int round = 0; round < 5; round++) {
                loop.collector.clear();
                List<byte[]> sent = burst(1000);
                sendAll(toBus, sent);
                assertSameMessages(sent, loop.collector.await(sent.size()));
            }
        }
    }

    /** Two parts of a program that each find, open and close the bus's input: they share its one device. */
    @Test
    void twoListenersOnTheBusEachReceiveEverything() throws Exception {
        MidiDevice first = Bus.input();
        MidiDevice second = Bus.input();
        MidiDevice output = Bus.output();
        Bus.Collector toFirst = new Bus.Collector();
        Bus.Collector toSecond = new Bus.Collector();
        first.open();
        second.open();
        output.open();
        try {
            first.getTransmitter().setReceiver(toFirst);
            second.getTransmitter().setReceiver(toSecond);
            Receiver toBus = output.getReceiver();
            List<byte[]> sent = burst(1000);
            sendAll(toBus, sent);
            byte[] sysex = RoundTripTest.sysex(50_000, 1);
            toBus.send(new SysexMessage(sysex, sysex.length), -1);
            sent.add(sysex);
            assertSameMessages(sent, toFirst.await(sent.size()));
            assertSameMessages(sent, toSecond.await(sent.size()));
        } finally {
            first.close();
            second.close();
            output.close();
        }
    }

    @Test
    void everyTransmitterOfADeviceGetsAMessageOfItsOwn() throws Exception {
        MidiDevice input = Bus.input();
        MidiDevice output = Bus.output();
        Bus.Collector a = new Bus.Collector();
        Bus.Collector b = new Bus.Collector();
        input.open();
        output.open();
        try {
            input.getTransmitter().setReceiver(a);
            input.getTransmitter().setReceiver(b);
            List<byte[]> sent = burst(100);
            sendAll(output.getReceiver(), sent);
            List<MidiMessage> toA = a.await(sent.size());
            List<MidiMessage> toB = b.await(sent.size());
            assertSameMessages(sent, toA);
            assertSameMessages(sent, toB);
            // MidiMessage can be changed: changing one receiver's copy must not touch the other's
            for (int i = 0; i < sent.size(); i++) assertNotSame(toA.get(i), toB.get(i));
        } finally {
            input.close();
            output.close();
        }
    }
}
