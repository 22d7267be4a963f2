package tessmidi.provider;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import javax.sound.midi.MidiDevice;
import javax.sound.midi.MidiMessage;
import javax.sound.midi.MidiSystem;
import javax.sound.midi.MidiUnavailableException;
import javax.sound.midi.Receiver;
import javax.sound.midi.ShortMessage;
import javax.sound.midi.SysexMessage;
import org.junit.jupiter.api.Test;
import tessmidi.DeviceWatcher;
import tessmidi.VirtualPort;
import tessmidi.VirtualPorts;
import tessmidi.support.ChildJvm;

/**
 * Virtual ports and the device watcher within one JVM: a virtual port is listed among the JVM's
 * own devices while it is open, so MidiSystem's devices on it carry MIDI to and from it, and the
 * watcher tells of it coming and going. (Other programs reaching them are the JACK and ALSA
 * suites' part.)
 */
class VirtualPortsTest {
    private static MidiDevice listed(String name, boolean input) throws Exception {
        for (MidiDevice.Info info : MidiSystem.getMidiDeviceInfo()) {
            if (!info.getName().equals(name)) continue;
            MidiDevice device = MidiSystem.getMidiDevice(info);
            if (input ? device.getMaxTransmitters() != 0 : device.getMaxReceivers() != 0) return device;
        }
        return null;
    }

    private static byte[] sysex(int length, int seed) {
        byte[] bytes = new byte[length];
        bytes[0] = (byte) 0xF0;
        for (int i = 1; i < length - 1; i++) bytes[i] = (byte) ((i * 31 + seed) & 0x7F);
        bytes[length - 1] = (byte) 0xF7;
        return bytes;
    }

    /** Short messages and SysEx of several sizes, interleaved, as one stream. */
    private static List<MidiMessage> stream() throws Exception {
        List<MidiMessage> messages = new ArrayList<>();
        int[] sysexLengths = {3, 1000, 33_000, 33_001, 250_000};
        for (int i = 0; i < sysexLengths.length; i++) {
            messages.add(new ShortMessage(ShortMessage.NOTE_ON, i, 60 + i, 100));
            byte[] bytes = sysex(sysexLengths[i], i);
            messages.add(new SysexMessage(bytes, bytes.length));
            messages.add(new ShortMessage(ShortMessage.NOTE_OFF, i, 60 + i, 0));
        }
        return messages;
    }

    private static void assertSameStream(List<MidiMessage> sent, List<MidiMessage> got) {
        assertEquals(sent.size(), got.size(), "messages");
        for (int i = 0; i < sent.size(); i++) {
            assertArrayEquals(sent.get(i).getMessage(), got.get(i).getMessage(), "message " + i);
        }
    }

    @Test
    void whatAVirtualSourceIsSentComesOutOfTheSourceWholeAndInOrder() throws Exception {
        VirtualPort source = VirtualPorts.openSource("test virtual source");
        try {
            assertTrue(source.isOpen());
            assertEquals(0, source.getMaxTransmitters());
            assertEquals("test virtual source", source.getDeviceInfo().getName());
            MidiDevice input = listed("test virtual source", true);
            assertNotNull(input, "listed as an input while open");
            Bus.Collector collector = new Bus.Collector();
            input.open();
            input.getTransmitter().setReceiver(collector);
            List<MidiMessage> sent = stream();
            Receiver receiver = source.getReceiver();
            for (MidiMessage message : sent) receiver.send(message, -1);
            assertSameStream(sent, collector.await(sent.size()));
            input.close();
        } finally {
            source.close();
        }
        assertFalse(source.isOpen());
        assertNull(listed("test virtual source", true), "gone with close()");
        assertThrows(IllegalStateException.class,
                () -> source.getReceiver().send(new ShortMessage(ShortMessage.NOTE_ON, 0, 60, 1), -1));
    }

    @Test
    void whatIsSentToAVirtualDestinationReachesItsTransmittersAndItsIndexComesBack() throws Exception {
        // More rounds than there are port indices: each closed destination gives its index back.
        for (int round = 0; round < 70; round++) {
            VirtualPort destination = VirtualPorts.openDestination("test virtual destination");
            try {
                Bus.Collector first = new Bus.Collector();
                Bus.Collector second = new Bus.Collector();
                destination.getTransmitter().setReceiver(first);
                destination.getTransmitter().setReceiver(second);
                MidiDevice output = listed("test virtual destination", false);
                assertNotNull(output, "listed as an output while open");
                output.open();
                List<MidiMessage> sent = round == 0
                        ? stream()
                        : Arrays.<MidiMessage>asList(new ShortMessage(ShortMessage.CONTROL_CHANGE, 1, 7, round));
                for (MidiMessage message : sent) output.getReceiver().send(message, -1);
                assertSameStream(sent, first.await(sent.size()));
                assertSameStream(sent, second.await(sent.size()));
                long last = second.timeStamps().get(sent.size() - 1);
                assertTrue(last >= 0 && last <= destination.getMicrosecondPosition(), "time stamp " + last);
                output.close();
            } finally {
                destination.close();
            }
        }
    }

    /**
     * Scripting languages and tools call a port's methods through reflection, from their own
     * packages, on the class they are given. Every public method of the port must answer there,
     * which a public method that the port only inherits from a package-private class does not.
     */
    @Test
    void everyMethodOfAVirtualPortCanBeCalledThroughReflectionFromAnotherPackage() throws Exception {
        for (VirtualPort port : new VirtualPort[] {VirtualPorts.openSource("reflected source"),
                     VirtualPorts.openDestination("reflected destination")}) {
            try {
                for (Class<?> seenAs : new Class<?>[] {VirtualPort.class, port.getClass()}) {
                    List<Method> methods = new ArrayList<>();
                    for (Method method : seenAs.getMethods()) {
                        if (method.getParameterCount() == 0
                                && method.getDeclaringClass() != Object.class && !method.getName().equals("close"))
                            methods.add(method);
                    }
                    // The close comes after the others, which find the port open, and the open after it.
                    methods.add(seenAs.getMethod("close"));
                    methods.add(seenAs.getMethod("open"));
                    for (Method method : methods) {
                        String what = seenAs.getSimpleName() + "." + method.getName() + " of " + port;
                        try {
                            method.invoke(port);
                        } catch (IllegalAccessException refused) {
                            throw new AssertionError(what + " cannot be called from another package", refused);
                        } catch (InvocationTargetException thrown) {
                            // The getter of what the port does not have says so, and nothing else throws.
                            assertTrue(thrown.getCause() instanceof MidiUnavailableException,
                                    what + ": " + thrown.getCause());
                        }
                    }
                    assertTrue(port.isOpen(), "opened again through reflection");
                }
            } finally {
                port.close();
            }
        }
    }

    @Test
    void theWatcherTellsOfAPortAfterMidiSystemListsItAndOneFailingListenerHarmsNoOther() throws Exception {
        BlockingQueue<String> heard = new LinkedBlockingQueue<>();
        List<String> disagreements = new ArrayList<>();
        DeviceWatcher.Listener failing = new DeviceWatcher.Listener() {
            @Override
            public void deviceAdded(MidiDevice.Info info) {
                throw new AssertionError("a listener's own failure");
            }

            @Override
            public void deviceRemoved(MidiDevice.Info info) {
                throw new IllegalStateException("a listener's own failure");
            }
        };
        DeviceWatcher.Listener listener = new DeviceWatcher.Listener() {
            @Override
            public void deviceAdded(MidiDevice.Info info) {
                if (!Arrays.asList(MidiSystem.getMidiDeviceInfo()).contains(info)) disagreements.add("+" + info);
                heard.add("added " + info.getName());
            }

            @Override
            public void deviceRemoved(MidiDevice.Info info) {
                if (Arrays.asList(MidiSystem.getMidiDeviceInfo()).contains(info)) disagreements.add("-" + info);
                heard.add("removed " + info.getName());
            }
        };
        DeviceWatcher.addListener(failing);
        DeviceWatcher.addListener(listener);
        try {
            for (int round = 0; round < 3; round++) {
                VirtualPort source = VirtualPorts.openSource("watched " + round);
                assertEquals("added watched " + round, heard.poll(20, TimeUnit.SECONDS));
                source.close();
                assertEquals("removed watched " + round, heard.poll(20, TimeUnit.SECONDS));
            }
            assertEquals(new ArrayList<String>(), disagreements);
        } finally {
            DeviceWatcher.removeListener(failing);
            DeviceWatcher.removeListener(listener);
        }
        VirtualPort unheard = VirtualPorts.openDestination("after removal");
        unheard.close();
        assertNull(heard.poll(300, TimeUnit.MILLISECONDS), "a removed listener hears nothing");
    }

    @Test
    void aJvmWithAWatcherAndOpenVirtualPortsEndsWhenMainReturnsOrExits() throws Exception {
        for (String ending : new String[] {"return", "exit"}) {
            ChildJvm child = ChildJvm.run(
                    java.util.List.of("-cp", ChildJvm.testJar() + java.io.File.pathSeparator + ChildJvm.providerJar()),
                    WatchingChild.class.getName(), ending);
            assertEquals(ending.equals("exit") ? 3 : 0, child.exitStatus, child.toString());
            assertEquals("heard\n", child.stdout, child.toString());
        }
    }
}
