package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.ServiceLoader;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiDeviceReceiver;
import javax.sound.midi.MidiDeviceTransmitter;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.Transmitter;
import javax.sound.midi.spi.MidiDeviceProvider;
import org.junit.jupiter.api.Test;

/** The javax.sound.midi contract of the provider and its devices. */
class ProviderContractTest {
    private static MidiDeviceProvider provider() {
        for (MidiDeviceProvider provider : ServiceLoader.load(MidiDeviceProvider.class)) {
            if (provider.getClass().getName().equals("tessmidi.MMidiDeviceProvider")) return provider;
        }
        throw new AssertionError("tessmidi.MMidiDeviceProvider is not registered as a service");
    }

    @Test
    void busIsListedAsInputAndOutputWithItsProperties() throws Exception {
        List<String> seen = new ArrayList<>();
        for (MidiDevice.Info info : provider().getDeviceInfo()) {
            if (!info.getName().equals(Bus.NAME)) continue;
            assertEquals("Velkor", info.getVendor());
            assertEquals("Virtual MIDI Bus", info.getDescription());
            assertEquals("20204", info.getVersion());
            MidiDevice device = MidiSystem.getMidiDevice(info);
            seen.add(device.getMaxTransmitters() + "/" + device.getMaxReceivers());
        }
        seen.sort(null);
        // the output: no transmitters, any number of receivers; the input: the other way round
        assertEquals(Arrays.asList("-1/0", "0/-1"), seen);
    }

    @Test
    void infoStaysTheSameObjectAcrossCalls() {
        MidiDevice.Info[] first = MidiSystem.getMidiDeviceInfo();
        MidiDevice.Info[] second = MidiSystem.getMidiDeviceInfo();
        assertEquals(Arrays.asList(first), Arrays.asList(second));
        for (int i = 0; i < first.length; i++) assertSame(first[i], second[i]);
    }

    @Test
    void nullInfoIsRefusedWithNullPointerException() {
        MidiDeviceProvider provider = provider();
        assertThrows(NullPointerException.class, () -> provider.getDevice(null));
        assertThrows(NullPointerException.class, () -> provider.isDeviceSupported(null));
    }

    @Test
    void getDeviceRefusesForeignInfoWordedAsTheJdksProviders() throws Exception {
        MidiDeviceProvider provider = provider();
        MidiDevice.Info madeUp = new MidiDevice.Info(Bus.NAME, "Velkor", "Virtual MIDI Bus", "20204") {};
        MidiDevice.Info synthesizer = MidiSystem.getSynthesizer().getDeviceInfo();
        for (MidiDevice.Info foreign : new MidiDevice.Info[] {madeUp, synthesizer}) {
            assertFalse(provider.isDeviceSupported(foreign));
            IllegalArgumentException refused =
                    assertThrows(IllegalArgumentException.class, () -> provider.getDevice(foreign));
            assertEquals("MidiDevice " + foreign + " not supported by this provider", refused.getMessage());
        }
    }

    /** The bus that stops being listed stands for any endpoint that goes (JACK's suite has a port vanish). */
    @Test
    void anInfoNoLongerListedIsRefusedAndItsDeviceComesBackWithIt() throws Exception {
        MidiDeviceProvider provider = provider();
        MidiDevice device = Bus.output();
        MidiDevice.Info info = device.getDeviceInfo();
        System.setProperty("tessmidi.bus", "false");
        try {
            assertFalse(Arrays.asList(MidiSystem.getMidiDeviceInfo()).contains(info));
            assertFalse(provider.isDeviceSupported(info));
            IllegalArgumentException refused =
                    assertThrows(IllegalArgumentException.class, () -> provider.getDevice(info));
            assertEquals("MidiDevice " + info + " not supported by this provider", refused.getMessage());
            assertThrows(IllegalArgumentException.class, () -> MidiSystem.getMidiDevice(info));
        } finally {
            System.setProperty("tessmidi.bus", "true");
        }
        assertSame(device, provider.getDevice(info));
    }

    @Test
    void everyWayToAnEndpointGivesItsOneDevice() throws Exception {
        MidiDeviceProvider provider = provider();
        MidiDeviceProvider another = (MidiDeviceProvider) provider.getClass().getConstructor().newInstance();
        MidiDevice.Info[] infos = provider.getDeviceInfo();
        assertTrue(infos.length >= 2, Arrays.toString(infos));
        for (MidiDevice.Info info : infos) {
            MidiDevice device = MidiSystem.getMidiDevice(info);
            assertSame(device, MidiSystem.getMidiDevice(info));
            assertSame(device, provider.getDevice(info));
            assertSame(device, another.getDevice(info));
            assertSame(info, device.getDeviceInfo());
        }
        // what one part of a program opens, every other part finds open, and a close is for all
        MidiDevice here = Bus.input();
        MidiDevice there = Bus.input();
        assertSame(here, there);
        here.open();
        try {
            assertTrue(there.isOpen());
            there.close();
            assertFalse(here.isOpen());
        } finally {
            here.close();
        }
    }

    @Test
    void openCloseReopenAndMicrosecondPosition() throws Exception {
        for (MidiDevice device : new MidiDevice[] {Bus.input(), Bus.output()}) {
            assertFalse(device.isOpen());
            assertEquals(-1, device.getMicrosecondPosition());
            for (int round = 0; round < 2; round++) {
                device.open();
                device.open();  // opening an open device changes nothing
                assertTrue(device.isOpen());
                long first = device.getMicrosecondPosition();
                Thread.sleep(5);
                long later = device.getMicrosecondPosition();
                assertTrue(first >= 0 && later >= first + 4000, first + " then " + later);
                device.close();
                assertFalse(device.isOpen());
                assertEquals(-1, device.getMicrosecondPosition());
                device.close();  // closing a closed device changes nothing
            }
        }
    }

    @Test
    void anInputHasNoReceiversAndAnOutputNoTransmitters() throws Exception {
        MidiDevice input = Bus.input();
        MidiDevice output = Bus.output();
        assertThrows(MidiUnavailableException.class, input::getReceiver);
        assertThrows(MidiUnavailableException.class, output::getTransmitter);
    }

    @Test
    void closingADeviceClosesItsReceiversAndTransmitters() throws Exception {
        MidiDevice input = Bus.input();
        MidiDevice output = Bus.output();
        input.open();
        output.open();
        Transmitter t1 = input.getTransmitter();
        Transmitter t2 = input.getTransmitter();
        Receiver r1 = output.getReceiver();
        Receiver r2 = output.getReceiver();
        assertEquals(Arrays.asList(t1, t2), input.getTransmitters());
        assertEquals(Arrays.asList(r1, r2), output.getReceivers());
        r2.close();
        t2.close();
        assertEquals(Arrays.asList(t1), input.getTransmitters());
        assertEquals(Arrays.asList(r1), output.getReceivers());
        assertTrue(input.isOpen() && output.isOpen());

        input.close();
        output.close();
        assertTrue(input.getTransmitters().isEmpty());
        assertTrue(output.getReceivers().isEmpty());
        ShortMessage note = new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100);
        assertThrows(IllegalStateException.class, () -> r1.send(note, -1));
        // a receiver closed by the device stays closed after a reopen
        output.open();
        try {
            assertThrows(IllegalStateException.class, () -> r1.send(note, -1));
            assertThrows(IllegalStateException.class, () -> r2.send(note, -1));
        } finally {
            output.close();
        }
    }

    @Test
    void midiSystemOpensItsDefaultDevicesImplicitlyUntilTheirLastUserCloses() throws Exception {
        Receiver receiver = MidiSystem.getReceiver();
        Transmitter transmitter = MidiSystem.getTransmitter();
        MidiDevice output = ((MidiDeviceReceiver) receiver).getMidiDevice();
        MidiDevice input = ((MidiDeviceTransmitter) transmitter).getMidiDevice();
        // with only the bus present, the bus is what MidiSystem picks over the JDK's synthesizer
        assertEquals(Bus.NAME, output.getDeviceInfo().getName());
        assertEquals(Bus.NAME, input.getDeviceInfo().getName());
        assertTrue(output.isOpen() && input.isOpen());

        Bus.Collector collector = new Bus.Collector();
        transmitter.setReceiver(collector);
        receiver.send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100), -1);
        assertEquals(1, collector.await(1).size());

        receiver.close();
        assertFalse(output.isOpen());
        transmitter.close();
        assertFalse(input.isOpen());
    }

    @Test
    void sendChecksItsArguments() throws Exception {
        MidiDevice output = Bus.output();
        Receiver beforeOpen = output.getReceiver();
        ShortMessage note = new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 100);
        assertThrows(IllegalStateException.class, () -> beforeOpen.send(note, -1));
        output.open();
        try {
            Receiver receiver = output.getReceiver();
            assertThrows(NullPointerException.class, () -> receiver.send(null, -1));
            receiver.send(note, -1);
            receiver.close();
            assertThrows(IllegalStateException.class, () -> receiver.send(note, -1));
        } finally {
            output.close();
        }
    }

    /** Each opening of the input takes the port index its source has, so reopening never runs out. */
    @Test
    void anInputDeviceReopensMoreOftenThanThereArePortIndices() throws Exception {
        MidiDevice input = Bus.input();
        MidiDevice output = Bus.output();
        output.open();
        try {
            Receiver toBus = output.getReceiver();
            for (int round = 0; round < 100; round++) {
                input.open();
                Bus.Collector collector = new Bus.Collector();
                input.getTransmitter().setReceiver(collector);
                toBus.send(new ShortMessage(ShortMessage.NOTE_ON, 0, round, 1), -1);
                List<MidiMessage> arrived = collector.await(1);
                assertEquals(1, arrived.size(), "round " + round);
                assertEquals(round, ((ShortMessage) arrived.get(0)).getData1(), "round " + round);
                input.close();
            }
        } finally {
            input.close();
            output.close();
        }
    }
}
