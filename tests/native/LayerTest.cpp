// The CoreMIDI layer's objects: the built-in bus, properties, clients, ports
// and virtual endpoints, and the end of callbacks at dispose. Delivery, fan-out
// and pacing: LayerDeliveryTest.cpp.
#include "Layer.h"
#include "LayerClient.h"
#include "PlatformDiagnostics.h"
#include "TestSupport.h"

#include <CoreMIDI/CoreMIDI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace {

using namespace testsupport;

// ---- the bus and properties ----

TEST(Bus, IsPresentWithTwoEndpointsWithBit31Set) {
    MIDIEndpointRef source = busSource();
    MIDIEndpointRef destination = busDestination();
    ASSERT_NE(source, 0u);
    ASSERT_NE(destination, 0u);
    EXPECT_NE(source, destination);
    EXPECT_EQ(source & 0x80000000u, 0x80000000u);
    EXPECT_EQ(destination & 0x80000000u, 0x80000000u);
    EXPECT_EQ(MIDIGetSource(0), source) << "the bus comes first";
    EXPECT_EQ(MIDIGetDestination(0), destination);
    // At least one, not exactly one: the lists also hold virtual endpoints that clients create, so
    // the count can be higher than the bus alone.
    EXPECT_GE(MIDIGetNumberOfSources(), 1u);
    EXPECT_GE(MIDIGetNumberOfDestinations(), 1u);
}

// An index equal to the count is the first one past the end. 0xFFFFFFFF and 0x80000000 would be
// negative as signed 32-bit numbers, so a signed comparison with the count would let them through;
// both must give 0.
TEST(Bus, IndexBeyondTheListGivesNoEndpoint) {
    EXPECT_EQ(MIDIGetSource(MIDIGetNumberOfSources()), 0u);
    EXPECT_EQ(MIDIGetDestination(MIDIGetNumberOfDestinations()), 0u);
    EXPECT_EQ(MIDIGetSource(0xFFFFFFFFu), 0u);
    EXPECT_EQ(MIDIGetDestination(0x80000000u), 0u);
}

TEST(Bus, EndpointsHaveNameManufacturerModelAndDisplayName) {
    for (MIDIEndpointRef endpoint : {busSource(), busDestination()}) {
        for (const char* key : {"name", "manufacturer", "model", "displayName"}) {
            std::u16string value;
            EXPECT_TRUE(stringProperty(endpoint, key, &value)) << key;
            EXPECT_FALSE(value.empty()) << key;
        }
        // The result of this call is not checked: if the lookup failed, the name would stay empty
        // and the comparison below would fail. Source and destination share the one name.
        std::u16string name;
        stringProperty(endpoint, "name", &name);
        EXPECT_EQ(name, u"Bus 1");
    }
}

// The three keys hold the same characters in different string objects: the framework constant, one
// made from a char literal and one from UTF-16 units. A lookup that compared pointers could find
// the first and miss the other two.
TEST(Properties, KeysAreComparedByContent) {
    MIDIEndpointRef source = busSource();
    CFText made("name");
    CFText fromUnits(std::u16string(u"name"));
    for (CFStringRef key : {kMIDIPropertyName, made.get(), fromUnits.get()}) {
        CFStringRef value = nullptr;
        EXPECT_EQ(MIDIObjectGetStringProperty(source, key, &value), noErr);
        ASSERT_NE(value, nullptr);
        EXPECT_NE(value, key);
        // The lookup hands over one reference, so the count is 1 and the release below ends the
        // value's life. Without that release each pass would leak a string.
        EXPECT_EQ(CFGetRetainCount(value), 1) << "the caller owns the value";
        EXPECT_EQ(unitsOf(value), u"Bus 1");
        CFRelease(value);
    }
}

TEST(Properties, UnknownKeyOrObjectLeavesTheValueAlone) {
    // The baseline is taken before the client exists, so the comparison at the end shows any
    // string that the client or a failed lookup left behind.
    long strings = midiplatform::liveStringCount();
    Client client;
    struct Case {
        MIDIObjectRef object;
        std::u16string key;
    };
    // The first four keys are near misses of real ones: an unknown word, a capital letter, a
    // trailing space, and five units that end in U+0000. A comparison that stopped at the zero
    // would take the last for "name". Then come an empty key, a client asked for a property it
    // lacks, and two references that stand for no object here.
    for (const Case& c : {Case{busSource(), u"colour"}, Case{busSource(), u"Name"}, Case{busSource(), u"name "},
                          Case{busSource(), std::u16string(u"name\0", 5)}, Case{busSource(), u""},
                          Case{client.ref(), u"manufacturer"}, Case{0, u"name"}, Case{0x7FFFFFF0u, u"name"}}) {
        CFText key(c.key);
        CFStringRef value = nullptr;
        EXPECT_NE(MIDIObjectGetStringProperty(c.object, key.get(), &value), noErr);
        EXPECT_EQ(value, nullptr);
        // Starting from a non-null value catches a failure path that stores null, which the check
        // on the null-initialised variable above cannot notice.
        CFStringRef sentinel = kMIDIPropertyModel;
        MIDIObjectGetStringProperty(c.object, key.get(), &sentinel);
        EXPECT_EQ(sentinel, kMIDIPropertyModel) << "a value that is not there is not written";
    }
    CFStringRef value = nullptr;
    EXPECT_NE(MIDIObjectGetStringProperty(busSource(), nullptr, &value), noErr);
    EXPECT_NE(MIDIObjectGetStringProperty(busSource(), kMIDIPropertyName, nullptr), noErr);
    // Disposed by hand because the destructor would run after the string count below, and strings
    // held by the client would then look like leaks.
    client.dispose();
    EXPECT_EQ(midiplatform::liveStringCount(), strings);
}

TEST(Properties, ClientsAndPortsAreNamed) {
    // A name that went through a zero-terminated string would be cut after its first unit, and
    // strict UTF-8 could not carry the lone surrogate. Equality over all 100,000 units rules out
    // both, as well as a length limit below that.
    std::u16string longName(100000, u'x');
    longName[0] = u'\xD800';  // unpaired surrogate
    longName[1] = u'\0';      // U+0000
    CFText cfLong(longName);
    MIDIClientRef client = 0;
    ASSERT_EQ(MIDIClientCreate(cfLong.get(), nullptr, nullptr, &client), noErr);
    EXPECT_EQ(nameOf(client), longName);

    CFText empty("");
    MIDIPortRef port = 0;
    ASSERT_EQ(MIDIOutputPortCreate(client, empty.get(), &port), noErr);
    // The variable starts with text so that an empty result proves the call wrote to it. With an
    // empty start, a lookup that wrote nothing would pass too.
    std::u16string name = u"not empty";
    EXPECT_TRUE(stringProperty(port, "name", &name));
    EXPECT_EQ(name, u"") << "an empty name is a value";
    MIDIClientDispose(client);
    EXPECT_FALSE(stringProperty(client, "name", &name)) << "a disposed client is gone";
}

// ---- clients, ports and endpoints ----

TEST(Objects, CreatesOnADisposedClientFailAndLeaveTheReferenceZero) {
    MIDIClientRef client = 0;
    CFText name("gone");
    ASSERT_EQ(MIDIClientCreate(name.get(), nullptr, nullptr, &client), noErr);
    ASSERT_NE(client, 0u);
    ASSERT_EQ(MIDIClientDispose(client), noErr);
    // The first dispose ended the reference, so a second one must report an error instead of
    // succeeding quietly.
    EXPECT_NE(MIDIClientDispose(client), noErr);

    Collector collector;
    MIDIPortRef port = 0;
    EXPECT_NE(MIDIInputPortCreate(client, name.get(), Collector::readProc, &collector, &port), noErr);
    EXPECT_EQ(port, 0u);
    EXPECT_NE(MIDIOutputPortCreate(client, name.get(), &port), noErr);
    EXPECT_EQ(port, 0u);
    MIDIEndpointRef endpoint = 0;
    EXPECT_NE(MIDISourceCreate(client, name.get(), &endpoint), noErr);
    EXPECT_EQ(endpoint, 0u);
    EXPECT_NE(MIDIDestinationCreate(client, name.get(), Collector::readProc, &collector, &endpoint), noErr);
    EXPECT_EQ(endpoint, 0u);
    // Reference 0 stands for no client and must be refused in the same way as one that has been
    // disposed of.
    EXPECT_NE(MIDIOutputPortCreate(0, name.get(), &port), noErr);
    EXPECT_EQ(port, 0u);
}

// References are never reused while the process lives: a new object must
// never take the reference of one still alive, however many came and went.
TEST(Objects, ReferencesAreNeverReused) {
    Client first("first");
    MIDIPortRef firstPort = first.out();
    // Clients and ports go into one set, so a port that took a former client's number would fail
    // as well. Two references here and two from each of 5,000 rounds make 10,002 distinct values.
    std::set<MIDIObjectRef> seen = {first.ref(), firstPort};
    CFText name("passing");
    for (int i = 0; i < 5000; i++) {
        MIDIClientRef client = 0;
        ASSERT_EQ(MIDIClientCreate(name.get(), nullptr, nullptr, &client), noErr);
        MIDIPortRef port = 0;
        ASSERT_EQ(MIDIOutputPortCreate(client, name.get(), &port), noErr);
        ASSERT_TRUE(seen.insert(client).second) << "client " << client << " reused after " << i << " creations";
        ASSERT_TRUE(seen.insert(port).second) << "port " << port << " reused after " << i << " creations";
        // Disposing of the client takes its port along, so both references are out of use before
        // the next round. An allocator that recycled freed numbers would hand them out again there
        // and fail the insert.
        ASSERT_EQ(MIDIClientDispose(client), noErr);
    }
    EXPECT_EQ(nameOf(first.ref()), u"first");
    EXPECT_EQ(first.send(busDestination(), {0xF8}), noErr) << "the first client's port still works";
}

TEST(Objects, WrongReferencesAreRefused) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    MIDIPortRef in = client.inputPort(Collector::readProc, &collector, 0);
    Bytes note = {0x90, 1, 1};
    PacketListBuilder list;
    ASSERT_TRUE(list.add(note));
    // The packet list is valid throughout, so a refusal can come only from the references: zero,
    // an object of the wrong kind, or an endpoint of the wrong direction.
    EXPECT_NE(MIDISend(0, busDestination(), list.list()), noErr);
    EXPECT_NE(MIDISend(in, busDestination(), list.list()), noErr) << "an input port cannot send";
    EXPECT_NE(MIDISend(client.out(), busSource(), list.list()), noErr) << "a source is no destination";
    EXPECT_NE(MIDISend(client.out(), 0, list.list()), noErr);
    EXPECT_NE(MIDIPortConnectSource(in, busDestination(), nullptr), noErr);
    EXPECT_NE(MIDIPortConnectSource(client.out(), busSource(), nullptr), noErr);
    EXPECT_NE(MIDIPortConnectSource(0, busSource(), nullptr), noErr);
    EXPECT_NE(MIDIClientDispose(0), noErr);
    EXPECT_NE(MIDIClientDispose(busSource()), noErr);
}

TEST(Objects, ADisposedClientTakesItsPortsAndEndpointsWithIt) {
    ItemCount sources = MIDIGetNumberOfSources();  // starts the layer and its bus
    ItemCount destinations = MIDIGetNumberOfDestinations();
    // Both baselines are taken once the layer runs, because whatever it creates at start would
    // otherwise be counted as left over by the client.
    size_t objects = midiplatform::liveObjectCount();
    long strings = midiplatform::liveStringCount();
    Collector collector;
    {
        // The inner scope disposes of the client through its destructor, with nothing disposed of
        // by hand, so the counts after it show what the client's dispose cleans up. The collector
        // is declared outside because the callbacks write to it until then.
        Client client;
        client.listenToBus(collector);
        CFText name("virtual");
        MIDIEndpointRef source = 0, destination = 0;
        ASSERT_EQ(MIDISourceCreate(client.ref(), name.get(), &source), noErr);
        ASSERT_EQ(MIDIDestinationCreate(client.ref(), name.get(), Collector::readProc, &collector, &destination),
                  noErr);
        EXPECT_EQ(MIDIGetNumberOfSources(), sources + 1);
        EXPECT_EQ(MIDIGetNumberOfDestinations(), destinations + 1);
        EXPECT_GT(midiplatform::liveObjectCount(), objects);
    }
    EXPECT_EQ(midiplatform::liveObjectCount(), objects);
    EXPECT_EQ(MIDIGetNumberOfSources(), sources);
    EXPECT_EQ(MIDIGetNumberOfDestinations(), destinations);
    EXPECT_EQ(midiplatform::liveStringCount(), strings);
}

// One client owns the source and another listens, so what is pushed into the source has to cross
// from client to client. The collector is declared before the listening client and is therefore
// destroyed after it.
TEST(Objects, VirtualSourceFeedsConnectedPorts) {
    Client device("device");
    CFText name("Test Keyboard");
    MIDIEndpointRef source = 0;
    ASSERT_EQ(MIDISourceCreate(device.ref(), name.get(), &source), noErr);
    EXPECT_EQ(source & 0x80000000u, 0x80000000u);
    EXPECT_EQ(sourceNamed(u"Test Keyboard"), source);
    std::u16string displayName;
    // The source was created with nothing but a name, and its display name reads back as that same
    // text.
    EXPECT_TRUE(stringProperty(source, "displayName", &displayName));
    EXPECT_EQ(displayName, u"Test Keyboard");

    Collector collector;
    Client app("app");
    // Only the address of this variable matters. It is given at connect time and must come back
    // with the delivery, which is how a read proc can tell its sources apart.
    int connection = 0;
    MIDIPortRef in = app.inputPort(Collector::readProc, &collector, 0);
    ASSERT_EQ(MIDIPortConnectSource(in, source, &connection), noErr);

    PacketListBuilder list;
    ASSERT_TRUE(list.add({0x90, 0x40, 0x7F}, 12345));
    ASSERT_TRUE(list.add({0x80, 0x40, 0x00}, 12346));
    ASSERT_EQ(MIDIReceived(source, list.list()), noErr);
    // Two packets of 3 bytes make 6. Once they are in, there must be exactly one delivery: a list
    // pushed in one call arrives as one list, with its packets in order.
    ASSERT_TRUE(collector.waitForBytes(6));
    auto deliveries = collector.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].connRefCon, &connection);
    EXPECT_NE(deliveries[0].thread, std::this_thread::get_id()) << "callbacks run on the layer's thread";
    ASSERT_EQ(deliveries[0].packets.size(), 2u);
    EXPECT_EQ(deliveries[0].packets[0].data, (Bytes{0x90, 0x40, 0x7F}));
    EXPECT_EQ(deliveries[0].packets[1].data, (Bytes{0x80, 0x40, 0x00}));

    EXPECT_NE(MIDIReceived(busSource(), list.list()), noErr) << "only virtual sources are pushed by applications";
    ASSERT_EQ(MIDIEndpointDispose(source), noErr);
    EXPECT_EQ(sourceNamed(u"Test Keyboard"), 0u);
    EXPECT_NE(MIDIReceived(source, list.list()), noErr);
}

TEST(Objects, VirtualDestinationReceivesWhatIsSentToIt) {
    // Declared before the client that owns the destination, so it is destroyed after it and the
    // read proc has somewhere to write until the client is gone.
    Collector collector;
    Client device("device");
    CFText name("Test Synth");
    MIDIEndpointRef destination = 0;
    ASSERT_EQ(MIDIDestinationCreate(device.ref(), name.get(), Collector::readProc, &collector, &destination), noErr);
    EXPECT_EQ(destination & 0x80000000u, 0x80000000u);
    EXPECT_EQ(destinationNamed(u"Test Synth"), destination);

    Client app("app");
    ASSERT_EQ(app.send(destination, {0xC0, 5}), noErr);
    ASSERT_TRUE(collector.waitForBytes(2));
    EXPECT_EQ(collector.allData(), (Bytes{0xC0, 5}));
    ASSERT_EQ(MIDIEndpointDispose(destination), noErr);
    EXPECT_EQ(destinationNamed(u"Test Synth"), 0u);
    EXPECT_NE(app.send(destination, {0xC0, 6}), noErr);
}

// ---- the end of a client's callbacks ----

TEST(Dispose, NoCallbackRunsOrStartsOnceDisposeReturns) {
    Client sender("sender");
    std::atomic<bool> stop{false};
    // This thread sends without a pause while the rounds run, so that a dispose is likely to fall
    // into a callback in progress, the case this test is about.
    std::thread flood([&] {
        int k = 0;
        while (!stop) sender.send(busDestination(), numbered(k++, 3));
    });
    for (int round = 0; round < 20; round++) {
        auto* watch = new DisposeWatch;
        MIDIClientRef client = 0;
        CFText name("watched");
        ASSERT_EQ(MIDIClientCreate(name.get(), nullptr, nullptr, &client), noErr);
        // Two ports share one watch, so the dispose of their client has to silence both before it
        // returns.
        for (int p = 0; p < 2; p++) {
            MIDIPortRef port = 0;
            ASSERT_EQ(MIDIInputPortCreate(client, name.get(), DisposeWatch::readProc, watch, &port), noErr);
            ASSERT_EQ(MIDIPortConnectSource(port, busSource(), nullptr), noErr);
        }
        // Waiting for three calls makes sure that deliveries are under way. A dispose before the
        // first callback would prove little.
        ASSERT_TRUE(waitUntil([&] { return watch->calls >= 3; }));
        ASSERT_EQ(MIDIClientDispose(client), noErr);
        // Set only after the dispose has returned. Set any earlier, it could condemn a callback
        // that was still allowed to finish.
        watch->disposed = true;
        EXPECT_EQ(watch->inside.load(), 0) << "round " << round;
        // Input keeps flowing: a callback that started now would count.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_EQ(watch->violations.load(), 0) << "round " << round;
        delete watch;  // a later callback would touch freed memory
    }
    stop = true;
    flood.join();
}

TEST(Dispose, NoCallbackOfAPortRunsOrStartsOnceItsDisposeReturns) {
    Client sender("sender");
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        int k = 0;
        while (!stop) sender.send(busDestination(), numbered(k++, 3));
    });
    // This client lives through all the rounds and only its port is replaced, so the guarantee is
    // tested for the port's dispose alone, without help from the client's.
    Client owner("owner");
    for (int round = 0; round < 20; round++) {
        auto* watch = new DisposeWatch;
        MIDIPortRef port = owner.inputPort(DisposeWatch::readProc, watch, busSource());
        ASSERT_TRUE(waitUntil([&] { return watch->calls >= 3; }));
        ASSERT_EQ(MIDIPortDispose(port), noErr);
        watch->disposed = true;
        EXPECT_EQ(watch->inside.load(), 0) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_EQ(watch->violations.load(), 0) << "round " << round;
        delete watch;
    }
    stop = true;
    flood.join();
}

TEST(Dispose, ACallbackMayDisposeOfItsOwnClient) {
    SelfDispose self;
    CFText name("self");
    // The reference is written straight into the object that the callback receives, and this
    // happens before the port is connected. The callback therefore finds its client's reference in
    // place when it disposes of it.
    ASSERT_EQ(MIDIClientCreate(name.get(), nullptr, nullptr, &self.client), noErr);
    MIDIPortRef port = 0;
    ASSERT_EQ(MIDIInputPortCreate(self.client, name.get(), SelfDispose::readProc, &self, &port), noErr);
    ASSERT_EQ(MIDIPortConnectSource(port, busSource(), nullptr), noErr);

    Collector collector;
    Client other;
    other.listenToBus(collector);
    ASSERT_EQ(other.send(busDestination(), {0xF8}), noErr);
    // A dispose that waited for running callbacks to end would wait for itself here, since it is
    // called from one. The flag is set only if it gets past that.
    ASSERT_TRUE(waitUntil([&] { return self.returned.load(); })) << "dispose from the callback never returned";

    // The delivery thread goes on, and the disposed client hears no more.
    ASSERT_EQ(other.send(busDestination(), {0xFA}), noErr);
    // 0xF8 and 0xFA are one byte each. When the second has reached the other client, the delivery
    // thread has survived the dispose, and the count of 1 below shows that the disposed client did
    // not get it.
    ASSERT_TRUE(collector.waitForBytes(2));
    EXPECT_EQ(self.calls.load(), 1);
    EXPECT_EQ(nameOf(self.client), u"");
}

}  // namespace
