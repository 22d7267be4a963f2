// The CoreMIDI layer: the built-in bus, properties, clients, ports and
// virtual endpoints, and the delivery thread (copying, fan-out, order,
// pacing and joining of bursts, and the end of callbacks at dispose).
#include "Layer.h"
#include "NMidiBuffer.h"
#include "PlatformDiagnostics.h"
#include "TestSupport.h"
#include "XMMidiTransmitter.h"

#include <CoreMIDI/CoreMIDI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace testsupport;
using midiplatform::kJoinLimit;
using midiplatform::kPacingInterval;

// A client with one output port, disposed of at the end of the test.
class Client {
public:
    explicit Client(const char* name = "layer test") {
        CFText cfName(name);
        EXPECT_EQ(MIDIClientCreate(cfName.get(), nullptr, nullptr, &client_), noErr);
        CFText cfOut("out");
        EXPECT_EQ(MIDIOutputPortCreate(client_, cfOut.get(), &out_), noErr);
    }
    ~Client() { dispose(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void dispose() {
        if (client_ != 0) MIDIClientDispose(client_);
        client_ = 0;
    }

    MIDIPortRef inputPort(MIDIReadProc readProc, void* refCon, MIDIEndpointRef source) {
        CFText cfName("in");
        MIDIPortRef port = 0;
        EXPECT_EQ(MIDIInputPortCreate(client_, cfName.get(), readProc, refCon, &port), noErr);
        if (source != 0) {
            EXPECT_EQ(MIDIPortConnectSource(port, source, nullptr), noErr);
        }
        return port;
    }

    MIDIPortRef listenToBus(Collector& collector) { return inputPort(Collector::readProc, &collector, busSource()); }

    OSStatus send(MIDIEndpointRef destination, const Bytes& data) {
        PacketListBuilder list(data.size() + 14);
        EXPECT_TRUE(list.add(data));
        return MIDISend(out_, destination, list.list());
    }

    MIDIClientRef ref() const { return client_; }
    MIDIPortRef out() const { return out_; }

private:
    MIDIClientRef client_ = 0;
    MIDIPortRef out_ = 0;
};

// Holds the delivery thread inside a read callback of its own, so that
// lists sent meanwhile wait and are joined exactly as the layer's rules
// say, whatever the speed of the machine.
class DeliveryHold {
public:
    DeliveryHold() : client_("hold") {
        CFText name("hold destination");
        EXPECT_EQ(MIDIDestinationCreate(client_.ref(), name.get(), readProc, this, &destination_), noErr);
        client_.send(destination_, {0xFE});
        EXPECT_TRUE(waitUntil([&] { return held_.load(); })) << "the delivery thread never came";
    }
    ~DeliveryHold() { release(); }

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    static void readProc(const MIDIPacketList*, void* refCon, void*) {
        auto* self = static_cast<DeliveryHold*>(refCon);
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->held_ = true;
        self->changed_.wait(lock, [&] { return self->released_; });
    }

    Client client_;
    MIDIEndpointRef destination_ = 0;
    std::atomic<bool> held_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

Bytes numbered(int k, size_t size) {
    Bytes data(size, static_cast<Byte>(k & 0x7F));
    data[0] = 0x90;
    if (size > 1) data[1] = static_cast<Byte>(k & 0x7F);
    if (size > 2) data[2] = static_cast<Byte>((k >> 7) & 0x7F);
    return data;
}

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
    EXPECT_GE(MIDIGetNumberOfSources(), 1u);
    EXPECT_GE(MIDIGetNumberOfDestinations(), 1u);
}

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
        std::u16string name;
        stringProperty(endpoint, "name", &name);
        EXPECT_EQ(name, u"Bus 1");
    }
}

TEST(Properties, KeysAreComparedByContent) {
    MIDIEndpointRef source = busSource();
    CFText made("name");
    CFText fromUnits(std::u16string(u"name"));
    for (CFStringRef key : {kMIDIPropertyName, made.get(), fromUnits.get()}) {
        CFStringRef value = nullptr;
        EXPECT_EQ(MIDIObjectGetStringProperty(source, key, &value), noErr);
        ASSERT_NE(value, nullptr);
        EXPECT_NE(value, key);
        EXPECT_EQ(CFGetRetainCount(value), 1) << "the caller owns the value";
        EXPECT_EQ(unitsOf(value), u"Bus 1");
        CFRelease(value);
    }
}

TEST(Properties, UnknownKeyOrObjectLeavesTheValueAlone) {
    long strings = midiplatform::liveStringCount();
    Client client;
    struct Case {
        MIDIObjectRef object;
        std::u16string key;
    };
    for (const Case& c : {Case{busSource(), u"colour"}, Case{busSource(), u"Name"}, Case{busSource(), u"name "},
                          Case{busSource(), std::u16string(u"name\0", 5)}, Case{busSource(), u""},
                          Case{client.ref(), u"manufacturer"}, Case{0, u"name"}, Case{0x7FFFFFF0u, u"name"}}) {
        CFText key(c.key);
        CFStringRef value = nullptr;
        EXPECT_NE(MIDIObjectGetStringProperty(c.object, key.get(), &value), noErr);
        EXPECT_EQ(value, nullptr);
        CFStringRef sentinel = kMIDIPropertyModel;
        MIDIObjectGetStringProperty(c.object, key.get(), &sentinel);
        EXPECT_EQ(sentinel, kMIDIPropertyModel) << "a value that is not there is not written";
    }
    CFStringRef value = nullptr;
    EXPECT_NE(MIDIObjectGetStringProperty(busSource(), nullptr, &value), noErr);
    EXPECT_NE(MIDIObjectGetStringProperty(busSource(), kMIDIPropertyName, nullptr), noErr);
    client.dispose();
    EXPECT_EQ(midiplatform::liveStringCount(), strings);
}

TEST(Properties, ClientsAndPortsAreNamed) {
    std::u16string longName(100000, u'x');
    longName[0] = u'\xD800';           // unpaired surrogate
    longName[1] = u'\0';               // U+0000
    CFText cfLong(longName);
    MIDIClientRef client = 0;
    ASSERT_EQ(MIDIClientCreate(cfLong.get(), nullptr, nullptr, &client), noErr);
    EXPECT_EQ(nameOf(client), longName);

    CFText empty("");
    MIDIPortRef port = 0;
    ASSERT_EQ(MIDIOutputPortCreate(client, empty.get(), &port), noErr);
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
    EXPECT_NE(MIDIOutputPortCreate(0, name.get(), &port), noErr);
    EXPECT_EQ(port, 0u);
}

// References are never reused while the process lives: a new object must
// never take the reference of one still alive, however many came and went.
TEST(Objects, ReferencesAreNeverReused) {
    Client first("first");
    MIDIPortRef firstPort = first.out();
    std::set<MIDIObjectRef> seen = {first.ref(), firstPort};
    CFText name("passing");
    for (int i = 0; i < 5000; i++) {
        MIDIClientRef client = 0;
        ASSERT_EQ(MIDIClientCreate(name.get(), nullptr, nullptr, &client), noErr);
        MIDIPortRef port = 0;
        ASSERT_EQ(MIDIOutputPortCreate(client, name.get(), &port), noErr);
        ASSERT_TRUE(seen.insert(client).second) << "client " << client << " reused after " << i << " creations";
        ASSERT_TRUE(seen.insert(port).second) << "port " << port << " reused after " << i << " creations";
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
    size_t objects = midiplatform::liveObjectCount();
    long strings = midiplatform::liveStringCount();
    Collector collector;
    {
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

TEST(Objects, VirtualSourceFeedsConnectedPorts) {
    Client device("device");
    CFText name("Test Keyboard");
    MIDIEndpointRef source = 0;
    ASSERT_EQ(MIDISourceCreate(device.ref(), name.get(), &source), noErr);
    EXPECT_EQ(source & 0x80000000u, 0x80000000u);
    EXPECT_EQ(sourceNamed(u"Test Keyboard"), source);
    std::u16string displayName;
    EXPECT_TRUE(stringProperty(source, "displayName", &displayName));
    EXPECT_EQ(displayName, u"Test Keyboard");

    Collector collector;
    Client app("app");
    int connection = 0;
    MIDIPortRef in = app.inputPort(Collector::readProc, &collector, 0);
    ASSERT_EQ(MIDIPortConnectSource(in, source, &connection), noErr);

    PacketListBuilder list;
    ASSERT_TRUE(list.add({0x90, 0x40, 0x7F}, 12345));
    ASSERT_TRUE(list.add({0x80, 0x40, 0x00}, 12346));
    ASSERT_EQ(MIDIReceived(source, list.list()), noErr);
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

// ---- delivery ----

TEST(LayerDelivery, BusBringsBackWhatWasSent) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    client.listenToBus(collector);
    ASSERT_EQ(client.send(busDestination(), {0x90, 0x3C, 0x64}), noErr);
    ASSERT_TRUE(collector.waitForBytes(3));
    EXPECT_EQ(collector.allData(), (Bytes{0x90, 0x3C, 0x64}));
}

TEST(LayerDelivery, AnEmptyListSendsNothing) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    client.listenToBus(collector);
    PacketListBuilder empty;
    EXPECT_EQ(MIDISend(client.out(), busDestination(), empty.list()), noErr);
    ASSERT_EQ(client.send(busDestination(), {0xF8}), noErr);
    ASSERT_TRUE(collector.waitForBytes(1));
    auto deliveries = collector.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].packets.size(), 1u);
}

TEST(LayerDelivery, SendCopiesTheListBeforeItReturns) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    client.listenToBus(collector);
    Bytes expected;
    {
        DeliveryHold hold;  // nothing is delivered before the list is gone
        for (int k = 0; k < 10; k++) {
            auto* list = new PacketListBuilder(64);
            Bytes data = numbered(k, 5);
            ASSERT_TRUE(list->add(data));
            expected.insert(expected.end(), data.begin(), data.end());
            ASSERT_EQ(MIDISend(client.out(), busDestination(), list->list()), noErr);
            std::memset(list->raw(), 0xFF, 64);
            delete list;  // a list kept past the return would be read after this
        }
    }
    ASSERT_TRUE(collector.waitForBytes(expected.size()));
    EXPECT_EQ(collector.allData(), expected);
}

TEST(LayerDelivery, FansOutToEveryConnectedPort) {
    Collector a, b, c;
    Client first("first"), second("second");
    first.listenToBus(a);
    first.listenToBus(b);
    second.listenToBus(c);
    Bytes expected;
    for (int k = 0; k < 50; k++) {
        Bytes data = numbered(k, 3);
        expected.insert(expected.end(), data.begin(), data.end());
        ASSERT_EQ(first.send(busDestination(), data), noErr);
    }
    for (Collector* collector : {&a, &b, &c}) {
        ASSERT_TRUE(collector->waitForBytes(expected.size()));
        EXPECT_EQ(collector->allData(), expected);
    }
}

TEST(LayerDelivery, ConnectingTwiceDeliversOnce) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    MIDIPortRef in = client.listenToBus(collector);
    EXPECT_EQ(MIDIPortConnectSource(in, busSource(), nullptr), noErr);
    ASSERT_EQ(client.send(busDestination(), {0xF8}), noErr);
    ASSERT_EQ(client.send(busDestination(), {0xFA}), noErr);
    ASSERT_TRUE(collector.waitForBytes(2));
    EXPECT_EQ(collector.allData(), (Bytes{0xF8, 0xFA}));
    EXPECT_EQ(MIDIPortDisconnectSource(in, busSource()), noErr);
    EXPECT_NE(MIDIPortDisconnectSource(in, busSource()), noErr);
}

TEST(LayerDelivery, OrderIsKeptFromSeveralSendersEach) {
    Collector collector;
    Client one("one"), two("two");
    one.listenToBus(collector);
    const int LISTS = 1000;
    auto sender = [&](Client& client, Byte tag) {
        for (int k = 0; k < LISTS; k++) client.send(busDestination(), {tag, static_cast<Byte>(k & 0x7F), static_cast<Byte>(k >> 7)});
    };
    std::thread a(sender, std::ref(one), Byte{0x90});
    std::thread b(sender, std::ref(two), Byte{0x80});
    a.join();
    b.join();
    ASSERT_TRUE(collector.waitForBytes(2 * 3 * LISTS));
    int next[2] = {0, 0};
    for (const Delivery& delivery : collector.deliveries()) {
        for (const Packet& packet : delivery.packets) {
            ASSERT_EQ(packet.data.size(), 3u);
            int& expected = next[packet.data[0] == 0x90 ? 0 : 1];
            EXPECT_EQ(packet.data[1] | packet.data[2] << 7, expected);
            expected++;
        }
    }
    EXPECT_EQ(next[0], LISTS);
    EXPECT_EQ(next[1], LISTS);
}

// A sequencer's burst: 1,000 sends back to back. Deliveries to a port come
// at most once per pacing interval, so the burst arrives in few lists,
// whole and in order, whatever the machine's speed.
TEST(Pacing, DeliveriesOfABurstAreFewWholeAndInOrder) {
    const int SENDS = 1000;
    std::vector<PacketListBuilder> lists;
    Bytes expected;
    for (int k = 0; k < SENDS; k++) {
        Bytes data = numbered(k, 3);
        expected.insert(expected.end(), data.begin(), data.end());
        lists.emplace_back(32);
        ASSERT_TRUE(lists.back().add(data));
    }
    Collector collector;
    Client client;
    client.listenToBus(collector);
    MIDIEndpointRef destination = busDestination();

    auto started = std::chrono::steady_clock::now();
    for (auto& list : lists) MIDISend(client.out(), destination, list.list());
    auto lasted = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

    ASSERT_TRUE(collector.waitForBytes(expected.size()));
    size_t deliveries = collector.deliveryCount();
    std::printf("burst of %d sends took %lld us, delivered in %zu lists\n", SENDS,
                static_cast<long long>(lasted.count()), deliveries);
    EXPECT_EQ(collector.allData(), expected);
    // At most one delivery per interval while the burst lasts, one for what
    // waited at its end, and one for a start between two ticks.
    EXPECT_LE(deliveries, static_cast<size_t>(lasted / kPacingInterval) + 2);
}

// The same burst into the library's queue with nobody polling: the 64
// entries hold it all. This needs a burst of at most two milliseconds or so,
// which a sanitizer's instrumentation makes many times slower.
TEST(Pacing, ABurstFitsTheQueueWithNobodyPolling) {
    if (VELKOR_SANITIZED) GTEST_SKIP() << "instrumented sends are too slow to make a burst";
    const int PORT_INDEX = 40;
    while (Byte* stale = midiBuffer[PORT_INDEX].getBytes()) delete[] stale;
    const int SENDS = 1000;
    std::vector<PacketListBuilder> lists;
    Bytes expected;
    for (int k = 0; k < SENDS; k++) {
        Bytes data = numbered(k, 3);
        expected.insert(expected.end(), data.begin(), data.end());
        lists.emplace_back(32);
        ASSERT_TRUE(lists.back().add(data));
    }
    // A second read callback on the same source tells when the burst is through.
    Collector collector;
    Client client;
    client.inputPort(MyReadProc, reinterpret_cast<void*>(intptr_t{PORT_INDEX}), busSource());
    client.listenToBus(collector);
    MIDIEndpointRef destination = busDestination();

    auto started = std::chrono::steady_clock::now();
    for (auto& list : lists) MIDISend(client.out(), destination, list.list());
    auto lasted = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(collector.waitForBytes(expected.size()));
    client.dispose();  // MyReadProc has stored its last entry when this returns

    Bytes received;
    int entries = 0;
    while (int count = midiBuffer[PORT_INDEX].getCount()) {
        Byte* bytes = midiBuffer[PORT_INDEX].takeBytes(count);
        ASSERT_NE(bytes, nullptr);
        received.insert(received.end(), bytes, bytes + count);
        delete[] bytes;
        entries++;
    }
    std::printf("burst of %d sends took %lld us, arrived in %d queue entries\n", SENDS,
                static_cast<long long>(lasted.count()), entries);
    EXPECT_EQ(received, expected) << "whole and in order";
    EXPECT_LT(entries, 64);
}

// A stream that outpaces the pacing for a long while: the interval
// stretches, so 10 ms of it still fit the 64 entries with nobody polling
// (at a fixed 32 µs they would need about 310).
TEST(Pacing, AStreamLongerThanTheQueueAtTheShortestIntervalStillFitsIt) {
    if (VELKOR_SANITIZED) GTEST_SKIP() << "instrumented sends are too slow to make a dense stream";
    const int PORT_INDEX = 41;
    while (Byte* stale = midiBuffer[PORT_INDEX].getBytes()) delete[] stale;
    Collector collector;
    Client client;
    client.inputPort(MyReadProc, reinterpret_cast<void*>(intptr_t{PORT_INDEX}), busSource());
    client.listenToBus(collector);
    MIDIEndpointRef destination = busDestination();

    // One message every 10 µs, so that the delivery thread is never kept
    // from the lock and a fixed interval would make an entry every 32 µs.
    Bytes expected;
    auto started = std::chrono::steady_clock::now();
    auto next = started;
    for (int k = 0; next - started < std::chrono::milliseconds(10); k++) {
        Bytes data = numbered(k, 3);
        expected.insert(expected.end(), data.begin(), data.end());
        ASSERT_EQ(client.send(destination, data), noErr);
        next += std::chrono::microseconds(10);
        while (std::chrono::steady_clock::now() < next) {
        }
    }
    ASSERT_TRUE(collector.waitForBytes(expected.size()));
    client.dispose();

    Bytes received;
    int entries = 0;
    while (int count = midiBuffer[PORT_INDEX].getCount()) {
        Byte* bytes = midiBuffer[PORT_INDEX].takeBytes(count);
        ASSERT_NE(bytes, nullptr);
        received.insert(received.end(), bytes, bytes + count);
        delete[] bytes;
        entries++;
    }
    std::printf("%zu sends over 10 ms arrived in %d queue entries\n", expected.size() / 3, entries);
    EXPECT_EQ(received, expected) << "whole and in order, nothing dropped";
    EXPECT_LT(entries, 64);
}

TEST(Pacing, AListAfterAQuietSpellIsDeliveredWithoutWaitingForMore) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    client.listenToBus(collector);
    for (int k = 0; k < 5; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(client.send(busDestination(), numbered(k, 3)), noErr);
        // Nothing else is sent until it has arrived: a layer that held it back
        // to join it with later input would never deliver it.
        ASSERT_TRUE(collector.waitForBytes(3 * (k + 1)));
        std::printf("delivered after %lld us\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                                      std::chrono::steady_clock::now() - sent)
                                                                      .count()));
    }
    auto deliveries = collector.deliveries();
    ASSERT_EQ(deliveries.size(), 5u);
    for (int k = 0; k < 5; k++) EXPECT_EQ(deliveries[k].data(), numbered(k, 3));
}

TEST(Pacing, WaitingListsAreJoinedUpToTheLimitPacketsInOrder) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    client.listenToBus(collector);
    const int LISTS = 200;
    const size_t LIST_DATA = 1000;
    Bytes expected;
    {
        DeliveryHold hold;
        for (int k = 0; k < LISTS; k++) {
            Bytes data = numbered(k, LIST_DATA);
            expected.insert(expected.end(), data.begin(), data.end());
            ASSERT_EQ(client.send(busDestination(), data), noErr);
        }
    }
    ASSERT_TRUE(collector.waitForBytes(expected.size()));
    auto deliveries = collector.deliveries();
    const size_t packetBytes = kMIDIPacketHeaderSize + LIST_DATA;
    size_t packets = 0;
    for (size_t i = 0; i < deliveries.size(); i++) {
        EXPECT_LE(deliveries[i].listSize, kJoinLimit);
        if (i + 1 < deliveries.size()) {
            EXPECT_GT(deliveries[i].listSize + packetBytes, kJoinLimit) << "delivery " << i << " had room for more";
        }
        packets += deliveries[i].packets.size();
    }
    EXPECT_GT(deliveries.size(), 1u);
    EXPECT_LT(deliveries.size(), static_cast<size_t>(LISTS));
    EXPECT_EQ(packets, static_cast<size_t>(LISTS)) << "packets keep their boundaries";
    EXPECT_EQ(collector.allData(), expected);
}

TEST(Pacing, AListLargerThanTheLimitGoesAlone) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    client.listenToBus(collector);
    Bytes small1 = numbered(1, 3), small2 = numbered(2, 3);
    Bytes huge1(60000, 0x11), huge2(60000, 0x22);
    PacketListBuilder big(2 * (kMIDIPacketHeaderSize + 60000) + kMIDIPacketListHeaderSize);
    ASSERT_TRUE(big.add(huge1));
    ASSERT_TRUE(big.add(huge2));
    {
        DeliveryHold hold;
        ASSERT_EQ(client.send(busDestination(), small1), noErr);
        ASSERT_EQ(MIDISend(client.out(), busDestination(), big.list()), noErr);
        ASSERT_EQ(client.send(busDestination(), small2), noErr);
    }
    ASSERT_TRUE(collector.waitForBytes(3 + 120000 + 3));
    auto deliveries = collector.deliveries();
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].data(), small1);
    ASSERT_EQ(deliveries[1].packets.size(), 2u);
    EXPECT_EQ(deliveries[1].packets[0].data, huge1);
    EXPECT_EQ(deliveries[1].packets[1].data, huge2);
    EXPECT_EQ(deliveries[2].data(), small2);
}

// ---- the end of a client's callbacks ----

TEST(Dispose, NoCallbackRunsOrStartsOnceDisposeReturns) {
    Client sender("sender");
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        int k = 0;
        while (!stop) sender.send(busDestination(), numbered(k++, 3));
    });
    for (int round = 0; round < 20; round++) {
        auto* watch = new DisposeWatch;
        MIDIClientRef client = 0;
        CFText name("watched");
        ASSERT_EQ(MIDIClientCreate(name.get(), nullptr, nullptr, &client), noErr);
        for (int p = 0; p < 2; p++) {
            MIDIPortRef port = 0;
            ASSERT_EQ(MIDIInputPortCreate(client, name.get(), DisposeWatch::readProc, watch, &port), noErr);
            ASSERT_EQ(MIDIPortConnectSource(port, busSource(), nullptr), noErr);
        }
        ASSERT_TRUE(waitUntil([&] { return watch->calls >= 3; }));
        ASSERT_EQ(MIDIClientDispose(client), noErr);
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
    ASSERT_EQ(MIDIClientCreate(name.get(), nullptr, nullptr, &self.client), noErr);
    MIDIPortRef port = 0;
    ASSERT_EQ(MIDIInputPortCreate(self.client, name.get(), SelfDispose::readProc, &self, &port), noErr);
    ASSERT_EQ(MIDIPortConnectSource(port, busSource(), nullptr), noErr);

    Collector collector;
    Client other;
    other.listenToBus(collector);
    ASSERT_EQ(other.send(busDestination(), {0xF8}), noErr);
    ASSERT_TRUE(waitUntil([&] { return self.returned.load(); })) << "dispose from the callback never returned";

    // The delivery thread goes on, and the disposed client hears no more.
    ASSERT_EQ(other.send(busDestination(), {0xFA}), noErr);
    ASSERT_TRUE(collector.waitForBytes(2));
    EXPECT_EQ(self.calls.load(), 1);
    EXPECT_EQ(nameOf(self.client), u"");
}

}  // namespace
