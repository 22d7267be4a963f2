// The JACK backend against a real JACK server (dummy driver, 64-frame
// periods at 48 kHz) and JACK's own example clients: jack_midiseq as a
// source, jack_midi_dump and jack_midisine as destinations. Each test runs
// in a process of its own (CTest runs them one by one), which joins the
// server named in JACK_DEFAULT_SERVER at its first CoreMIDI call.
#include "JackTestSupport.h"
#include "NInputSignal.h"
#include "NMidiBuffer.h"
#include "XMMidiTransmitter.h"

#include "NClientRunLoop.h"

#include <CoreMIDI/CoreMIDI.h>
#include <gtest/gtest.h>
#include <mach/mach_time.h>

#include <signal.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>

using namespace jacktest;

namespace {

// The metadata key of pretty names, as JACK defines it.
const char* const kPrettyName = "http://jackaudio.org/metadata/pretty-name";

class JackTest : public ::testing::Test {
protected:
    void SetUp() override { JackServer::instance().start(); }

    void TearDown() override {
        if (client_ != 0) MIDIClientDispose(client_);
    }

    MIDIClientRef client() {
        if (client_ == 0) {
            CFStringRef name = cfString("jack test");
            NClientRunLoop::clientCreate(name, nullptr, nullptr, &client_);
            CFRelease(name);
        }
        return client_;
    }

    MIDIPortRef inputPort(Recorder& recorder) {
        CFStringRef name = cfString("in");
        MIDIPortRef port = 0;
        MIDIInputPortCreate(client(), name, &Recorder::readProc, &recorder, &port);
        CFRelease(name);
        return port;
    }

    MIDIPortRef outputPort() {
        CFStringRef name = cfString("out");
        MIDIPortRef port = 0;
        MIDIOutputPortCreate(client(), name, &port);
        CFRelease(name);
        return port;
    }

    MIDIClientRef client_ = 0;
};

// A source that plays one note an hour: a JACK output port that stays quiet.
std::vector<std::string> quietSequencer(const char* name) {
    return {"jack_midiseq", name, "172800000", "172799000", "60", "10"};
}

bool anyEndpointOf(const std::string& manufacturer) {
    for (ItemCount i = 0, n = MIDIGetNumberOfSources(); i < n; ++i)
        if (stringProperty(MIDIGetSource(i), kMIDIPropertyManufacturer) == manufacturer) return true;
    for (ItemCount i = 0, n = MIDIGetNumberOfDestinations(); i < n; ++i)
        if (stringProperty(MIDIGetDestination(i), kMIDIPropertyManufacturer) == manufacturer) return true;
    return false;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// What the backend said holds one line that begins with `joined` and names,
// after `published`, both of the ports `in` and `out`.
void expectOneJoinLineNaming(const std::string& said, const std::string& joined, const std::string& published,
                             const std::string& in, const std::string& out) {
    EXPECT_EQ(occurrences(said, joined), 1u) << said;
    std::string joinedLine = said.substr(said.find(joined) == std::string::npos ? 0 : said.find(joined));
    joinedLine = joinedLine.substr(0, joinedLine.find('\n'));
    EXPECT_NE(joinedLine.find(published), std::string::npos) << joinedLine;
    EXPECT_NE(joinedLine.find(in), std::string::npos) << joinedLine;
    EXPECT_NE(joinedLine.find(out), std::string::npos) << joinedLine;
}

std::vector<Byte> sysEx(size_t size) {
    std::vector<Byte> bytes(size);
    for (size_t i = 1; i + 1 < size; ++i) bytes[i] = static_cast<Byte>((i * 7 + i / 128) & 0x7F);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    return bytes;
}

// The events jack_midi_dump printed, one hex byte list per line ("  0: 90 3c 40 note on ...").
std::vector<std::vector<Byte>> dumpedEvents(const std::string& path) {
    std::vector<std::vector<Byte>> events;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream fields(line.substr(colon + 1));
        std::vector<Byte> event;
        std::string field;
        while (fields >> field) {
            if (field.size() != 2 || !isxdigit(field[0]) || !isxdigit(field[1])) break;
            event.push_back(static_cast<Byte>(std::stoi(field, nullptr, 16)));
        }
        if (!event.empty()) events.push_back(event);
    }
    return events;
}

}  // namespace

TEST_F(JackTest, OtherClientsPortsAreEndpointsWithTheirNames) {
    auto sequencer = startJackClient({"jack_midiseq", "Sequencer", "24000", "0", "60", "8000"}, "Sequencer:out");
    auto dump = startJackClient({"jack_midi_dump"}, "midi-monitor:input");
    ASSERT_TRUE(waitUntil([] {
        return findSource("Sequencer:out") != 0 && findDestination("midi-monitor:input") != 0;
    })) << jackPorts();
    MIDIEndpointRef source = findSource("Sequencer:out");
    MIDIEndpointRef destination = findDestination("midi-monitor:input");

    struct Case {
        MIDIEndpointRef endpoint;
        const char *name, *manufacturer, *model, *displayName;
    } cases[] = {
        {source, "Sequencer:out", "Sequencer", "Sequencer:out", "Sequencer:out"},
        {destination, "midi-monitor:input", "midi-monitor", "midi-monitor:input", "midi-monitor:input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(stringProperty(c.endpoint, kMIDIPropertyName), c.name);
        EXPECT_EQ(stringProperty(c.endpoint, kMIDIPropertyManufacturer), c.manufacturer);
        EXPECT_EQ(stringProperty(c.endpoint, kMIDIPropertyModel), c.model);
        EXPECT_EQ(stringProperty(c.endpoint, kMIDIPropertyDisplayName), c.displayName);
    }
    // The bus keeps its place in front; a port keeps its reference.
    EXPECT_EQ(stringProperty(MIDIGetSource(0), kMIDIPropertyName), "Bus 1");
    EXPECT_EQ(stringProperty(MIDIGetDestination(0), kMIDIPropertyName), "Bus 1");
    EXPECT_EQ(findSource("Sequencer:out"), source);
    EXPECT_NE(source & 0x80000000u, 0u);

    // Pretty names set while the port lives: same endpoint, new names. (JACK
    // keeps metadata per user, by uuids that each server hands out afresh, so
    // a server elsewhere that drops a port of the same uuid may drop its
    // properties too: set them again until they show.)
    // JACK keeps metadata beyond the life of a client, and a later server
    // hands the same uuids out again: take ours away whatever happens.
    struct Unname {
        ~Unname() {
            run({"jack_property", "-d", "--port", "Sequencer:out", kPrettyName});
            run({"jack_property", "-d", "--client", "Sequencer", kPrettyName});
        }
    };
    auto unname = std::make_unique<Unname>();
    bool named = false;
    // PipeWire 0.3's jack_property sets nothing: names there come from
    // PipeWire's own node and port properties.
    for (int attempt = 0; attempt < 10 && !named && !JackServer::pipewire(); ++attempt) {
        ASSERT_EQ(run({"jack_property", "-s", "--port", "Sequencer:out", kPrettyName, "Step Sequencer"}), 0);
        ASSERT_EQ(run({"jack_property", "-s", "--client", "Sequencer", kPrettyName, "Pattern Box"}), 0);
        named = waitUntil(
            [&] {
                MIDIGetNumberOfSources();  // changes show from the next count or lookup on
                return stringProperty(source, kMIDIPropertyName) == "Step Sequencer" &&
                       stringProperty(source, kMIDIPropertyManufacturer) == "Pattern Box" &&
                       stringProperty(source, kMIDIPropertyDisplayName) == "Pattern Box:Step Sequencer";
            },
            std::chrono::seconds(3));
    }
    EXPECT_TRUE(named || JackServer::pipewire());
    EXPECT_EQ(stringProperty(source, kMIDIPropertyModel), "Sequencer:out");
    EXPECT_EQ(findSource("Sequencer:out"), source);

    // A client that quits takes its ports along, at the next lookup.
    unname.reset();
    sequencer->kill(SIGTERM);
    EXPECT_TRUE(waitUntil([] { return findSource("Sequencer:out") == 0; }));
    EXPECT_EQ(findDestination("midi-monitor:input"), destination);
    CFStringRef value = nullptr;
    EXPECT_NE(MIDIObjectGetStringProperty(source, kMIDIPropertyName, &value), noErr);
    EXPECT_EQ(value, nullptr);
}

TEST_F(JackTest, SequencerNotesArriveInOrderOnTheDeliveryThread) {
    auto sequencer = startJackClient({"jack_midiseq", "Sequencer", "4800", "0", "60", "2400"},
                                     "Sequencer:out");  // a note every 0.1 s
    ASSERT_TRUE(waitUntil([] { return findSource("Sequencer:out") != 0; })) << jackPorts();
    Recorder recorder;
    MIDIPortRef port = inputPort(recorder);
    ASSERT_EQ(MIDIPortConnectSource(port, findSource("Sequencer:out"), nullptr), noErr);
    ASSERT_TRUE(waitUntil([&] { return recorder.byteCount() >= 8 * 3; }));

    // Each JACK event is one packet, whole. (Strict alternation of on and
    // off is the sequencer's business: a loaded machine makes it skip cycles.
    // Order through the layer is checked by the loop tests below.)
    std::vector<std::vector<Byte>> events;
    for (const auto& list : recorder.lists())
        for (const auto& packet : list) events.push_back(packet);
    ASSERT_GE(events.size(), 8u);
    int ons = 0, offs = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(events[i].size(), 3u);
        EXPECT_EQ(events[i][0] & 0xEF, 0x80);
        EXPECT_EQ(events[i][1], 60);
        (events[i][0] == 0x90 ? ons : offs) += 1;
    }
    EXPECT_GT(ons, 0);
    EXPECT_GT(offs, 0);
    for (auto thread : recorder.threads()) EXPECT_NE(thread, std::this_thread::get_id());
    // The layer's own JACK ports are not endpoints.
    EXPECT_FALSE(anyEndpointOf("tessmidi"));

    // Disconnected, nothing more arrives once the last list is in.
    ASSERT_EQ(MIDIPortDisconnectSource(port, findSource("Sequencer:out")), noErr);
    // What was on its way may still come on a loaded machine: wait until a
    // while passes without any, which a link still open never gives.
    size_t settled = recorder.byteCount();
    for (int look = 0; look < 20; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (recorder.byteCount() == settled) break;
        settled = recorder.byteCount();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(recorder.byteCount(), settled);
}

TEST_F(JackTest, SentMessagesReachMidiDumpByteForByte) {
    std::string output = ::testing::TempDir() + "jack_midi_dump." + std::to_string(getpid()) + ".txt";
    auto dump = startJackClient({"stdbuf", "-oL", "jack_midi_dump"}, "midi-monitor:input", output);
    ASSERT_TRUE(waitUntil([] { return findDestination("midi-monitor:input") != 0; })) << jackPorts();
    MIDIPortRef port = outputPort();
    MIDIEndpointRef destination = findDestination("midi-monitor:input");

    const std::vector<std::vector<Byte>> messages = {
        {0x90, 0x3C, 0x64},
        {0x80, 0x3C, 0x00},
        {0xB0, 0x07, 0x7F},
        {0xC0, 0x05},
        {0xE0, 0x00, 0x40},
        {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
        {0xF8},
        {0xD0, 0x33},
        {0x9F, 0x7F, 0x01},
    };
    for (const auto& message : messages) sendInPieces(port, destination, message);
    // Two messages in one packet, the second under running status: two
    // whole JACK events.
    sendInPieces(port, destination, {0x91, 0x40, 0x50, 0x41, 0x51});
    std::vector<std::vector<Byte>> expected = messages;
    expected.push_back({0x91, 0x40, 0x50});
    expected.push_back({0x91, 0x41, 0x51});

    EXPECT_TRUE(waitUntil([&] { return dumpedEvents(output).size() >= expected.size(); }));
    EXPECT_EQ(dumpedEvents(output), expected);
    dump->kill(SIGTERM);
    unlink(output.c_str());
}

// Our output port connected back into our input port: what we send is what
// we read, through the JACK server.
class JackLoopTest : public JackTest {
protected:
    void SetUp() override {
        JackTest::SetUp();
        setUpLoop([this] { return inputPort(recorder_); }, [this] { return recorder_.byteCount(); },
                  [this] { recorder_.clear(); });
    }

    // Our output port, out through JACK and straight back into the input port
    // that `makeIn` makes (once the layer has started, so that our clients
    // are called "tessmidi"), which `arrived` and `clear` watch.
    void setUpLoop(const std::function<MIDIPortRef()>& makeIn, const std::function<size_t()>& arrived,
                   const std::function<void()>& clear) {
        quiet_ = startJackClient(quietSequencer("Quiet"), "Quiet:out");
        sine_ = startJackClient({"jack_midisine"}, "midisine:midi_in");
        ASSERT_TRUE(waitUntil([] { return findSource("Quiet:out") != 0 && findDestination("midisine:midi_in") != 0; }))
            << jackPorts();
        in_ = makeIn();
        ASSERT_EQ(MIDIPortConnectSource(in_, findSource("Quiet:out"), nullptr), noErr);
        out_ = outputPort();
        destination_ = findDestination("midisine:midi_in");
        sendMessage(out_, destination_, {0xFE});  // opens the layer's JACK output port
        // The layer's first ports on a server of their own.
        ASSERT_TRUE(waitForPort("tessmidi out:~out_1")) << jackPorts();
        ASSERT_EQ(run({"jack_connect", "tessmidi out:~out_1", "tessmidi:~in_1"}), 0);
        // Probe until the loop answers, then let stray probes drain.
        bool looped = false;
        for (int attempt = 0; attempt < 30 && !looped; ++attempt) {
            sendMessage(out_, destination_, {0xFE});
            looped = waitUntil([&] { return arrived() > 0; }, std::chrono::seconds(1));
        }
        ASSERT_TRUE(looped) << jackPorts();
        size_t seen = 0;
        do {
            seen = arrived();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (arrived() != seen);
        clear();
    }

    std::unique_ptr<Child> quiet_;
    std::unique_ptr<Child> sine_;
    Recorder recorder_;
    MIDIPortRef in_ = 0;
    MIDIPortRef out_ = 0;
    MIDIEndpointRef destination_ = 0;
};

TEST_F(JackLoopTest, SysExOfAnySizeComesBackIntact) {
    for (size_t size : {size_t{1024}, size_t{32 * 1024}, size_t{256 * 1024}, size_t{1024 * 1024}}) {
        SCOPED_TRACE(size);
        recorder_.clear();
        std::vector<Byte> message = sysEx(size);
        auto started = std::chrono::steady_clock::now();
        sendInPieces(out_, destination_, message);
        ASSERT_TRUE(waitUntil([&] { return recorder_.byteCount() >= size; }, std::chrono::seconds(60)));
        // A figure for the log, not a limit (the wait polls every 20 ms).
        std::printf("SysEx of %zu bytes round trip: %.1f ms\n", size,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<Byte> received = recorder_.bytes();
        ASSERT_EQ(received.size(), size);
        auto mismatch = std::mismatch(received.begin(), received.end(), message.begin());
        EXPECT_TRUE(mismatch.first == received.end())
            << "first difference at byte " << (mismatch.first - received.begin());
    }
}

TEST_F(JackLoopTest, MessagesBecomeWholeJackEventsAndComeBackInOrder) {
    // What clients send, list by list, and the JACK events it becomes: a
    // SysEx spanning lists with real-time bytes inside, running status.
    const std::vector<std::vector<Byte>> sent = {
        {0xF0, 0x01, 0x02, 0xF8, 0x03}, {0x04, 0x05}, {0xFE, 0x06, 0xF7}, {0x90, 0x3C, 0x64, 0x3D, 0x65},
        {0xC0, 0x05, 0xB0, 0x07, 0x7F},
    };
    const std::vector<std::vector<Byte>> events = {
        {0xF0, 0x01, 0x02},
        {0xF8},
        {0x03},
        {0x04, 0x05},
        {0xFE},
        {0x06, 0xF7},
        {0x90, 0x3C, 0x64},
        {0x90, 0x3D, 0x65},
        {0xC0, 0x05},
        {0xB0, 0x07, 0x7F},
    };
    size_t total = 0;
    for (const auto& event : events) total += event.size();
    for (const auto& list : sent) sendInPieces(out_, destination_, list);
    ASSERT_TRUE(waitUntil([&] { return recorder_.byteCount() >= total; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::vector<Byte>> received;
    for (const auto& list : recorder_.lists())
        for (const auto& packet : list) received.push_back(packet);
    EXPECT_EQ(received, events);
}

TEST_F(JackLoopTest, OneCyclesEventsAreOnePacketList) {
    // 133 messages in one list go out in one cycle and come back as one list
    // of 133 packets: one delivery, not 133.
    constexpr int kEvents = 133;
    std::vector<Byte> storage(4 + kEvents * 13);
    auto* list = reinterpret_cast<MIDIPacketList*>(storage.data());
    MIDIPacket* packet = MIDIPacketListInit(list);
    for (int i = 0; i < kEvents; ++i) {
        Byte message[3] = {0x90, static_cast<Byte>(i & 0x7F), static_cast<Byte>(1 + i / 128)};
        packet = MIDIPacketListAdd(list, static_cast<ByteCount>(storage.size()), packet, 0, 3, message);
        ASSERT_NE(packet, nullptr);
    }
    MIDISend(out_, destination_, list);
    ASSERT_TRUE(waitUntil([&] { return recorder_.byteCount() >= kEvents * 3; }));
    auto lists = recorder_.lists();
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i)
        EXPECT_EQ(lists[0][i], (std::vector<Byte>{0x90, static_cast<Byte>(i & 0x7F), static_cast<Byte>(1 + i / 128)}));
}

TEST_F(JackLoopTest, BurstLargerThanOneCycleArrivesWholeAndInOrder) {
    // 6000 messages in one list are more than one port buffer holds: they
    // spread over later cycles.
    constexpr int kEvents = 6000;
    std::vector<Byte> storage(4 + kEvents * 13);
    auto* list = reinterpret_cast<MIDIPacketList*>(storage.data());
    MIDIPacket* packet = MIDIPacketListInit(list);
    std::vector<Byte> expected;
    for (int i = 0; i < kEvents; ++i) {
        Byte message[3] = {static_cast<Byte>(0x90 | (i % 16)), static_cast<Byte>(i & 0x7F),
                           static_cast<Byte>((i >> 7) & 0x7F)};
        packet = MIDIPacketListAdd(list, static_cast<ByteCount>(storage.size()), packet, 0, 3, message);
        expected.insert(expected.end(), message, message + 3);
    }
    MIDISend(out_, destination_, list);
    ASSERT_TRUE(waitUntil([&] { return recorder_.byteCount() >= expected.size(); }))
        << recorder_.byteCount() << " of " << expected.size() << " bytes came back";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(recorder_.bytes(), expected);
    EXPECT_LT(recorder_.lists().size(), static_cast<size_t>(kEvents));
}

// ---- JACK's input and the program's input thread ----

// The sleeps that a thread of this process named `name` has ended so far
// (its voluntary context switches), summed over threads of that name.
uint64_t wakesOf(const std::string& name) {
    uint64_t wakes = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::string dir = std::string("/proc/self/task/") + task->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name) continue;
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) wakes += std::stoull(line.substr(line.find(':') + 1));
    }
    closedir(tasks);
    return wakes;
}

// The loop into the library's own read callback and queue, as the Java side
// has it, and a consumer that takes the queue as the Java input thread does:
// it reads the input count, takes every entry, and waits with the count.
class JackQueueLoopTest : public JackLoopTest {
protected:
    static constexpr int kIndex = 41;

    void SetUp() override {
        JackTest::SetUp();
        takeAll();
        setUpLoop(
            [this] {
                CFStringRef name = cfString("queue in");
                MIDIPortRef port = 0;
                MIDIInputPortCreate(client(), name, MyReadProc, reinterpret_cast<void*>(intptr_t{kIndex}), &port);
                CFRelease(name);
                return port;
            },
            [this] {
                takeAll();
                std::lock_guard<std::mutex> lock(mutex_);
                return taken_.size();
            },
            [this] {
                std::lock_guard<std::mutex> lock(mutex_);
                taken_.clear();
                entrySizes_.clear();
            });
    }
    void TearDown() override {
        stopConsumer();
        JackTest::TearDown();
        takeAll();
    }

    // Takes every entry waiting now; returns whether there was one.
    bool takeAll() {
        bool any = false;
        int count = 0;
        while (midiBuffer[kIndex].getFront(count)) {
            Byte* bytes = midiBuffer[kIndex].takeBytes(count);
            if (bytes == nullptr) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            taken_.insert(taken_.end(), bytes, bytes + count);
            entrySizes_.push_back(count);
            delete[] bytes;
            any = true;
        }
        return any;
    }

    size_t takenBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_.size();
    }

    // The consumer's thread: each round takes everything, then waits for
    // input, unless `busy(round)` says it is busy elsewhere for that long.
    void startConsumer(const std::function<std::chrono::microseconds(int)>& busy) {
        consumer_ = std::thread([this, busy] {
            uint32_t seen = inputsignal::collect();
            for (int round = 0; !stop_.load(); ++round) {
                takeAll();
                std::chrono::microseconds elsewhere = busy(round);
                if (elsewhere.count() > 0) {
                    std::this_thread::sleep_for(elsewhere);
                    seen = inputsignal::collect();
                } else {
                    seen = inputsignal::await(seen, 1000);
                }
            }
        });
    }
    void stopConsumer() {
        if (!consumer_.joinable()) return;
        stop_ = true;
        inputsignal::raise();
        consumer_.join();
    }

    std::mutex mutex_;
    std::vector<Byte> taken_;
    std::vector<int> entrySizes_;
    std::atomic<bool> stop_{false};
    std::thread consumer_;
};

TEST_F(JackQueueLoopTest, InputForAWaitingConsumerIsTakenOnItsThreadAndWakesNoReader) {
    startConsumer([](int) { return std::chrono::microseconds(0); });
    const int notes = 40;
    std::vector<Byte> expected;
    uint64_t readerBefore = wakesOf("tessmidi jack");
    for (int i = 0; i < notes; ++i) {
        // Each note once the consumer waits again.
        ASSERT_TRUE(waitUntil([] { return inputsignal::waiting() > 0; }, std::chrono::seconds(5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sendMessage(out_, destination_, {0x90, i, 100});
        expected.insert(expected.end(), {0x90, static_cast<Byte>(i), 100});
        ASSERT_TRUE(waitUntil([&] { return takenBytes() >= expected.size(); }, std::chrono::seconds(5)))
            << "note " << i << " did not arrive";
    }
    uint64_t readerWakes = wakesOf("tessmidi jack") - readerBefore;
    stopConsumer();
    EXPECT_EQ(taken_, expected);
    // Each note came in a cycle of its own while the consumer slept: the
    // process thread woke the consumer, which took the note itself.
    EXPECT_LT(readerWakes, static_cast<uint64_t>(notes / 4)) << "the JACK reader woke for input";
}

TEST_F(JackQueueLoopTest, ListsTakenNowByTheReaderNowByTheWaitingConsumerStayWholeAndInOrder) {
    // Busy every other round, for longer than a cycle: then the reader takes
    // what comes, and the consumer takes it in the others.
    startConsumer([](int round) { return std::chrono::microseconds(round % 2 == 0 ? 8000 : 0); });
    const int lists = 1500;
    std::vector<Byte> expected;
    uint64_t readerBefore = wakesOf("tessmidi jack");
    for (int k = 0; k < lists; ++k) {
        std::vector<Byte> list;
        for (int m = 0; m <= k % 4; ++m) {
            int n = static_cast<int>(expected.size() / 3) + m;
            list.insert(list.end(), {0x90, static_cast<Byte>(n & 0x7F), static_cast<Byte>((n >> 7) & 0x7F)});
        }
        sendInPieces(out_, destination_, list);
        expected.insert(expected.end(), list.begin(), list.end());
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_TRUE(waitUntil([&] { return takenBytes() >= expected.size(); }))
        << takenBytes() << " of " << expected.size() << " bytes arrived";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t readerWakes = wakesOf("tessmidi jack") - readerBefore;
    stopConsumer();
    std::printf("%zu entries; the JACK reader woke %llu times\n", entrySizes_.size(),
                static_cast<unsigned long long>(readerWakes));
    EXPECT_EQ(taken_, expected);
    for (int size : entrySizes_) EXPECT_TRUE(size > 0 && size % 3 == 0) << "an entry of " << size << " bytes";
    EXPECT_GT(readerWakes, 0u) << "the reader never took a turn: the test did not exercise both ways";
}

TEST_F(JackTest, ServerKilledMidStreamIsSurvivedAndJoinedAgain) {
    Recorder recorder;
    MIDIPortRef in = inputPort(recorder);
    MIDIPortRef out = outputPort();
    {
        auto sequencer = startJackClient({"jack_midiseq", "Sequencer", "480", "0", "60", "240"},
                                         "Sequencer:out");  // 100 notes a second
        auto sine = startJackClient({"jack_midisine"}, "midisine:midi_in");
        ASSERT_TRUE(waitUntil([] {
            return findSource("Sequencer:out") != 0 && findDestination("midisine:midi_in") != 0;
        })) << jackPorts();
        MIDIEndpointRef destination = findDestination("midisine:midi_in");
        ASSERT_EQ(MIDIPortConnectSource(in, findSource("Sequencer:out"), nullptr), noErr);
        ASSERT_TRUE(waitUntil([&] { return recorder.byteCount() > 0; }));

        std::atomic<bool> stop{false};
        std::atomic<long> sends{0};
        std::thread sender([&] {
            std::vector<Byte> message = sysEx(64 * 1024);
            while (!stop) {
                sendInPieces(out, destination, message);
                ++sends;
            }
        });
        ASSERT_TRUE(waitUntil([&] { return sends.load() > 2; }));
        JackServer::instance().kill(SIGKILL);

        // Its endpoints go; the bus stays; sends to the old destination return.
        EXPECT_TRUE(waitUntil([] { return MIDIGetNumberOfSources() == 1 && MIDIGetNumberOfDestinations() == 1; }));
        EXPECT_EQ(stringProperty(MIDIGetSource(0), kMIDIPropertyName), "Bus 1");
        long before = sends.load();
        EXPECT_TRUE(waitUntil([&] { return sends.load() > before + 2; }));
        stop = true;
        sender.join();
    }

    // A server under the same name again: joined at a later lookup.
    JackServer::instance().start();
    auto sequencer = startJackClient({"jack_midiseq", "Sequencer", "480", "0", "60", "240"}, "Sequencer:out");
    ASSERT_TRUE(waitUntil([] { return findSource("Sequencer:out") != 0; })) << jackPorts();
    recorder.clear();
    ASSERT_EQ(MIDIPortConnectSource(in, findSource("Sequencer:out"), nullptr), noErr);
    EXPECT_TRUE(waitUntil([&] { return recorder.byteCount() >= 6; }));
}

namespace {

// What the layer offers in a fresh process with the given environment.
std::string probeLayer(const std::vector<std::string>& environment) {
    std::string output = ::testing::TempDir() + "jack_layer_probe." + std::to_string(getpid()) + ".txt";
    EXPECT_EQ(run({LAYER_PROBE}, output, environment), 0);
    std::ifstream file(output);
    std::stringstream text;
    text << file.rdbuf();
    unlink(output.c_str());
    return text.str();
}

}  // namespace

TEST(JackExit, WhatAProcessSendsRightBeforeItExitsStillGoesOut) {
    JackServer::instance().start();
    std::string output = ::testing::TempDir() + "jack_midi_dump_exit." + std::to_string(getpid()) + ".txt";
    auto dump = startJackClient({"stdbuf", "-oL", "jack_midi_dump"}, "midi-monitor:input", output);
    ASSERT_EQ(run({LAYER_PROBE, "send-and-exit", "midi-monitor:input"}), 0);
    const std::vector<std::vector<Byte>> expected = {{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x00}, {0xB0, 0x7B, 0x00}};
    EXPECT_TRUE(waitUntil([&] { return dumpedEvents(output).size() >= expected.size(); }));
    EXPECT_EQ(dumpedEvents(output), expected);
    dump->kill(SIGTERM);
    unlink(output.c_str());
}

TEST(JackAbsent, WithoutAServerTheLayerLoadsAndTheBusWorks) {
    EXPECT_EQ(probeLayer(JackServer::instance().absentEnvironment()),
              "source Virtual MIDI Bus\ndestination Virtual MIDI Bus\nbus ok\n");
}

TEST(JackAbsent, ALibjackWithoutAllItsFunctionsIsNoJack) {
    // A server with a client runs, but the probe's libjack.so.0 lacks
    // nearly everything: the backend stays out, the bus works.
    JackServer::instance().start();
    auto sequencer = startJackClient({"jack_midiseq", "Sequencer", "24000", "0", "60", "8000"}, "Sequencer:out");
    EXPECT_EQ(probeLayer({}), "source Virtual MIDI Bus\nsource Sequencer:out\ndestination Virtual MIDI Bus\nbus ok\n");
    EXPECT_EQ(probeLayer({std::string("LD_LIBRARY_PATH=") + INCOMPLETE_LIBJACK_DIR}),
              "source Virtual MIDI Bus\ndestination Virtual MIDI Bus\nbus ok\n");
}

TEST_F(JackTest, StoppedServerNeverHangsAndIsJoinedAgainOnceItAnswers) {
    auto sequencer = startJackClient({"jack_midiseq", "Sequencer", "24000", "0", "60", "8000"}, "Sequencer:out");
    auto sine = startJackClient({"jack_midisine"}, "midisine:midi_in");
    ASSERT_TRUE(waitUntil([] { return findSource("Sequencer:out") != 0 && findDestination("midisine:midi_in") != 0; }))
        << jackPorts();
    MIDIPortRef out = outputPort();
    sendMessage(out, findDestination("midisine:midi_in"), {0x90, 0x3C, 0x64});  // our output client has a port now
    Recorder recorder;
    MIDIPortRef in = inputPort(recorder);
    ASSERT_EQ(MIDIPortConnectSource(in, findSource("Sequencer:out"), nullptr), noErr);

    // Stopped, the server answers nothing: each lookup and send still
    // returns (within the bound on a call, plus the time to notice), and its
    // ports go.
    JackServer::instance().signal(SIGSTOP);
    struct Resume {
        ~Resume() { JackServer::instance().signal(SIGCONT); }
    } resume;
    auto longest = std::chrono::steady_clock::duration::zero();
    auto timed = [&](const std::function<void()>& call) {
        auto started = std::chrono::steady_clock::now();
        call();
        longest = std::max(longest, std::chrono::steady_clock::now() - started);
    };
    MIDIEndpointRef destination = findDestination("midisine:midi_in");
    EXPECT_TRUE(waitUntil(
        [&] {
            bool gone = false;
            timed([&] { gone = findSource("Sequencer:out") == 0; });
            timed([&] { sendMessage(out, destination, {0x80, 0x3C, 0x00}); });
            return gone;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(stringProperty(MIDIGetSource(0), kMIDIPropertyName), "Bus 1");
    EXPECT_LT(longest, std::chrono::seconds(10));  // a hang, not a speed: the bound is 2 s

    // A program that starts now lists without the server and exits.
    std::string output = ::testing::TempDir() + "jack_stopped_probe." + std::to_string(getpid()) + ".txt";
    EXPECT_EQ(run({LAYER_PROBE}, output), 0);
    std::ifstream probed(output);
    std::stringstream text;
    text << probed.rdbuf();
    unlink(output.c_str());
    EXPECT_EQ(text.str(), "source Virtual MIDI Bus\ndestination Virtual MIDI Bus\nbus ok\n");

    // Running again: joined at a later lookup, and listening works.
    JackServer::instance().signal(SIGCONT);
    ASSERT_TRUE(waitUntil([] { return findSource("Sequencer:out") != 0; })) << jackPorts();
    recorder.clear();
    ASSERT_EQ(MIDIPortConnectSource(in, findSource("Sequencer:out"), nullptr), noErr);
    EXPECT_TRUE(waitUntil([&] { return recorder.byteCount() >= 3; }));
}

// Against a server that stopped answering, closing a virtual source that
// holds a note the server never took, and exiting with it still open, each
// wait within one bound for all their waits together (where each wait used
// to take its own), and say once how many MIDI bytes did not go.
TEST_F(JackTest, CloseAndExitAgainstAStoppedServerWaitWithinOneBoundAndSayOnceWhatWasNotSent) {
    for (const char* ending : {"close", "exit"}) {
        SCOPED_TRACE(ending);
        // A fresh server each time: one that a client left while it was
        // stopped takes seconds to let new clients in once it runs again.
        JackServer::instance().kill(SIGTERM);
        JackServer::instance().start();
        std::string output = ::testing::TempDir() + "jack_stalled_" + ending + "." + std::to_string(getpid()) + ".txt";
        std::string flag = output + ".go";
        unlink(flag.c_str());
        Child probe({"sh", "-c", std::string(LAYER_PROBE) + " stalled-source " + flag + " " + ending + " 2>&1"},
                    output);
        auto said = [&] {
            std::ifstream file(output);
            std::stringstream text;
            text << file.rdbuf();
            return text.str();
        };
        ASSERT_TRUE(waitUntil([&] { return said().find("ready\n") != std::string::npos; })) << said();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the next cycles take the note-on
        JackServer::instance().signal(SIGSTOP);
        struct Resume {
            ~Resume() { JackServer::instance().signal(SIGCONT); }
        } resume;
        auto started = std::chrono::steady_clock::now();
        std::ofstream(flag).put('\n');
        bool ended = waitUntil([&] { return !probe.running(); }, std::chrono::seconds(30));
        auto took = std::chrono::steady_clock::now() - started;
        std::string text = said();
        unlink(flag.c_str());
        unlink(output.c_str());
        ASSERT_TRUE(ended) << text;
        std::printf("stopped server: %s took %.0f ms\n%s",
                    std::strcmp(ending, "close") == 0 ? "close and exit" : "exit",
                    std::chrono::duration<double, std::milli>(took).count(), text.c_str());
        // About 2 s in all: the bound is 1.8 s, the rest is room for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(3)) << text;
        EXPECT_EQ(occurrences(text, " not sent"), 1u) << text;
        EXPECT_EQ(occurrences(text, "tessmidi jack: 3 bytes for "), 1u) << text;
    }
}

TEST_F(JackTest, ClientsAreNamedAfterTheProgramsFirstClient) {
    // This process made no client before its first lookup: "tessmidi". A
    // program that makes its client first names both of its JACK clients.
    std::string output = ::testing::TempDir() + "jack_send_probe." + std::to_string(getpid()) + ".txt";
    std::string dump = ::testing::TempDir() + "jack_send_dump." + std::to_string(getpid()) + ".txt";
    auto monitor = startJackClient({"stdbuf", "-oL", "jack_midi_dump"}, "midi-monitor:input", dump);
    EXPECT_EQ(run({LAYER_PROBE, "--client", "Weird: Keyboard", "--send", "midi-monitor:input", "--list-jack"}, output),
              0);
    std::ifstream file(output);
    std::stringstream text;
    text << file.rdbuf();
    unlink(output.c_str());
    // ':' would split JACK's full names.
    EXPECT_NE(text.str().find("port Weird- Keyboard out:~out_1\n"), std::string::npos) << text.str();
    // What it sent before it exited at once went out.
    EXPECT_TRUE(waitUntil([&] { return dumpedEvents(dump).size() >= 2; }));
    EXPECT_EQ(dumpedEvents(dump), (std::vector<std::vector<Byte>>{{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x00}}));
    unlink(dump.c_str());
}

TEST_F(JackTest, ADestinationThatGoesAwayIsReportedOnce) {
    auto sine = startJackClient({"jack_midisine"}, "midisine:midi_in");
    ASSERT_TRUE(waitUntil([] { return findDestination("midisine:midi_in") != 0; })) << jackPorts();
    MIDIPortRef out = outputPort();
    MIDIEndpointRef destination = findDestination("midisine:midi_in");
    sendMessage(out, destination, {0x90, 0x3C, 0x64});
    ASSERT_TRUE(waitUntil([] { return jackPorts().find("tessmidi out:~out_1") != std::string::npos; })) << jackPorts();
    ::testing::internal::CaptureStderr();
    sine->kill(SIGTERM);
    EXPECT_TRUE(waitUntil([] { return findDestination("midisine:midi_in") == 0; }));
    EXPECT_NE(sendMessage(out, destination, {0x80, 0x3C, 0x00}), noErr);
    sendMessage(out, destination, {0x80, 0x3C, 0x00});
    std::string said = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "tessmidi jack: the JACK port midisine:midi_in went away: nothing sent to it goes anywhere now\n";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << said;
    // Our port went with it: nothing dangles in a patchbay.
    EXPECT_TRUE(waitUntil([] { return jackPorts().find("tessmidi out:~out_1") == std::string::npos; })) << jackPorts();
}

// Our JACK output port stays while an output port of the program sends to its
// destination, drains and goes with the last one, and comes back at the next
// send; many rounds leave nothing behind, and sends racing the disposal are
// harmless.
TEST_F(JackTest, DisposingTheLastOutputPortThatSentToADestinationRemovesItsJackPort) {
    std::string output = ::testing::TempDir() + "jack_midi_dump." + std::to_string(getpid()) + ".txt";
    auto dump = startJackClient({"stdbuf", "-oL", "jack_midi_dump"}, "midi-monitor:input", output);
    ASSERT_TRUE(waitUntil([] { return findDestination("midi-monitor:input") != 0; })) << jackPorts();
    MIDIEndpointRef destination = findDestination("midi-monitor:input");
    auto routed = [] {
        return jackPorts({"-c"}).find("tessmidi out:~out_1\n   midi-monitor:input") != std::string::npos;
    };
    auto ours = [] { return jackPorts().find("tessmidi out:") != std::string::npos; };

    MIDIPortRef first = outputPort();
    MIDIPortRef second = outputPort();
    MIDIPortRef silent = outputPort();
    sendMessage(first, destination, {0x90, 0x3C, 0x64});
    sendMessage(second, destination, {0x90, 0x3D, 0x64});
    ASSERT_TRUE(waitUntil(routed)) << jackPorts({"-c"});
    // One that never sent there, and one of two that did: the port stays.
    ASSERT_EQ(MIDIPortDispose(silent), noErr);
    ASSERT_EQ(MIDIPortDispose(first), noErr);
    EXPECT_TRUE(routed()) << jackPorts({"-c"});

    // A burst right before the last one goes: every byte of it goes out.
    std::vector<std::vector<Byte>> expected = {{0x90, 0x3C, 0x64}, {0x90, 0x3D, 0x64}};
    for (int note = 0; note < 100; ++note) {
        sendMessage(second, destination, {0x80, note, 0x00});
        expected.push_back({0x80, static_cast<Byte>(note), 0x00});
    }
    expected.push_back(sysEx(3000));
    sendInPieces(second, destination, expected.back());
    ASSERT_EQ(MIDIPortDispose(second), noErr);
    EXPECT_FALSE(ours()) << "gone once the dispose returns:\n" << jackPorts({"-c"});
    EXPECT_TRUE(waitUntil([&] { return dumpedEvents(output).size() >= expected.size(); }));
    EXPECT_EQ(dumpedEvents(output), expected);

    // Many rounds: each opens a fresh port, whose first event reaches the
    // peer, and leaves none behind.
    for (int round = 0; round < 30; ++round) {
        MIDIPortRef port = outputPort();
        ASSERT_EQ(sendMessage(port, destination, {0xB0, 0x07, round}), noErr);
        expected.push_back({0xB0, 0x07, static_cast<Byte>(round)});
        ASSERT_TRUE(waitUntil(routed)) << "round " << round << "\n" << jackPorts({"-c"});
        ASSERT_EQ(MIDIPortDispose(port), noErr);
        ASSERT_FALSE(ours()) << "round " << round << "\n" << jackPorts({"-c"});
    }
    EXPECT_TRUE(waitUntil([&] { return dumpedEvents(output).size() >= expected.size(); }));
    EXPECT_EQ(dumpedEvents(output), expected);

    // Two threads that each open a port, send, and dispose of it, over and
    // over: one's disposal may close our JACK port while the other sends
    // there, and nothing of either is lost or out of its order.
    const int ROUNDS = 40;
    auto opener = [&](Byte status) {
        for (int round = 0; round < ROUNDS; ++round) {
            MIDIPortRef port = outputPort();
            sendMessage(port, destination, {status, static_cast<Byte>(round), 0x40});
            MIDIPortDispose(port);
        }
    };
    std::thread one(opener, Byte{0xB1});
    std::thread two(opener, Byte{0xB2});
    one.join();
    two.join();
    size_t total = expected.size() + 2 * ROUNDS;
    EXPECT_TRUE(waitUntil([&] { return dumpedEvents(output).size() >= total; })) << dumpedEvents(output).size();
    auto events = dumpedEvents(output);
    int next[2] = {0, 0};
    for (size_t k = expected.size(); k < events.size(); ++k) {
        const auto& event = events[k];
        ASSERT_EQ(event.size(), 3u);
        int& wanted = next[event[0] == 0xB1 ? 0 : 1];
        EXPECT_EQ(event[1], wanted) << "status " << int(event[0]);
        wanted = event[1] + 1;
    }
    EXPECT_EQ(next[0], ROUNDS);
    EXPECT_EQ(next[1], ROUNDS);
    EXPECT_TRUE(waitUntil([&] { return !ours(); })) << jackPorts({"-c"});

    // Sends on one thread while another disposes of the port under them.
    for (int round = 0; round < 10; ++round) {
        MIDIPortRef port = outputPort();
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            while (!stop.load()) sendMessage(port, destination, {0xFE});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(MIDIPortDispose(port), noErr);
        stop = true;
        sender.join();
        EXPECT_TRUE(waitUntil([&] { return !ours(); }, std::chrono::seconds(5))) << jackPorts({"-c"});
    }
    dump->kill(SIGTERM);
    unlink(output.c_str());
}

// A new output port's connection takes a few cycles to carry events. The
// first send to a destination does not wait for it: it returns at once, and
// what it and the sends after it gave goes out in order once the
// connection carries it.
TEST_F(JackTest, TheFirstSendToADestinationReturnsAtOnceAndItsEventsFollowInOrder) {
    std::string output = ::testing::TempDir() + "jack_midi_dump_first." + std::to_string(getpid()) + ".txt";
    auto dump = startJackClient({"stdbuf", "-oL", "jack_midi_dump"}, "midi-monitor:input", output);
    ASSERT_TRUE(waitUntil([] { return findDestination("midi-monitor:input") != 0; })) << jackPorts();
    MIDIEndpointRef destination = findDestination("midi-monitor:input");
    constexpr int kRounds = 15;
    std::vector<double> firstSends;
    std::vector<std::vector<Byte>> expected;
    for (int round = 0; round < kRounds; ++round) {
        // A fresh port each round (the last one's went with its output port).
        MIDIPortRef port = outputPort();
        auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(sendMessage(port, destination, {0x90, round, 0x40}), noErr);
        firstSends.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        expected.push_back({0x90, static_cast<Byte>(round), 0x40});
        // A chord and a SysEx right behind it, while the connection is made.
        for (int note = 1; note <= 3; ++note) {
            sendMessage(port, destination, {0x90, round, 0x40 + note});
            expected.push_back({0x90, static_cast<Byte>(round), static_cast<Byte>(0x40 + note)});
        }
        expected.push_back(sysEx(600));
        sendInPieces(port, destination, expected.back());
        if (round % 2 == 0) {
            // Closed at once: what was given goes out first.
            ASSERT_EQ(MIDIPortDispose(port), noErr);
        } else {
            EXPECT_TRUE(waitUntil([&] { return dumpedEvents(output).size() >= expected.size(); }));
            ASSERT_EQ(MIDIPortDispose(port), noErr);
        }
    }
    EXPECT_TRUE(waitUntil([&] { return dumpedEvents(output).size() >= expected.size(); }));
    EXPECT_EQ(dumpedEvents(output), expected);
    std::vector<double> sorted = firstSends;
    std::sort(sorted.begin(), sorted.end());
    std::printf("first send to a destination: median %.3f ms, longest %.3f ms (%d rounds)\n", sorted[kRounds / 2],
                sorted.back(), kRounds);
    // It waited for the connection, and for 4 cycles after it (5.3 ms at
    // 64 frames, 21 ms under PipeWire's 256), before it returned. Now it
    // waits for nothing: the median stays far below a cycle's worth on a
    // loaded machine too.
    EXPECT_LT(sorted[kRounds / 2], 3.0);
    dump->kill(SIGTERM);
    unlink(output.c_str());
}

TEST(JackAbsent, AServerNameLongerThanLibjackTakesIsRefusedInOneLine) {
    std::string name(300, 'n');
    std::string output = ::testing::TempDir() + "jack_long_name." + std::to_string(getpid()) + ".txt";
    EXPECT_EQ(run({"sh", "-c", std::string(LAYER_PROBE) + " 2>&1"}, output, {"JACK_DEFAULT_SERVER=" + name}), 0);
    std::ifstream file(output);
    std::stringstream text;
    // The ALSA backend's own line, which depends on the machine, is not this test's business.
    for (std::string line; std::getline(file, line);)
        if (line.rfind("tessmidi alsa: ", 0) != 0) text << line << '\n';
    unlink(output.c_str());
    EXPECT_EQ(text.str(),
              "tessmidi jack: JACK_DEFAULT_SERVER is 300 characters long, more than the 255 that libjack "
              "takes: JACK not used\nsource Virtual MIDI Bus\ndestination Virtual MIDI Bus\nbus ok\n");
}

// Without a server the backend says so once, naming the server it asked, and
// what to do; it keeps asking, quietly.
TEST(JackAbsent, WithoutAServerOneLineSaysWhichServerDidNotAnswer) {
    std::string output = ::testing::TempDir() + "jack_absent." + std::to_string(getpid()) + ".txt";
    std::vector<std::string> environment = JackServer::instance().absentEnvironment();
    EXPECT_EQ(run({"sh", "-c", std::string(LAYER_PROBE) + " 2>&1"}, output, environment), 0);
    std::ifstream file(output);
    std::vector<std::string> jackLines;
    for (std::string line; std::getline(file, line);)
        if (line.rfind("tessmidi jack: ", 0) == 0) jackLines.push_back(line);
    unlink(output.c_str());
    const char* server =
        JackServer::instance().pipewire() ? std::getenv("JACK_DEFAULT_SERVER") : "tessmidi-test-no-server-here";
    ASSERT_EQ(jackLines.size(), 1u);
    EXPECT_EQ(
        jackLines[0].rfind(
            std::string("tessmidi jack: no JACK ports: no JACK server \"") + server + "\" answered (start one", 0),
        0u)
        << jackLines[0];
}

namespace {

// When each packet arrived, by its time stamp (nanoseconds on JACK's clock).
struct StampRecorder {
    std::mutex mutex;
    std::vector<uint64_t> stamps;
    static void readProc(const MIDIPacketList* list, void* refCon, void*) {
        auto* self = static_cast<StampRecorder*>(refCon);
        std::lock_guard<std::mutex> lock(self->mutex);
        const MIDIPacket* packet = &list->packet[0];
        for (UInt32 i = 0; i < list->numPackets; ++i) {
            // Copied first: the packed field is not aligned for a reference.
            uint64_t stamp = packet->timeStamp;
            self->stamps.push_back(stamp);
            packet = MIDIPacketNext(packet);
        }
    }
};

// Sends notes at uneven moments within and across periods and returns, for
// each gap between two of them, how far the gap on arrival is from the gap
// on sending, in microseconds.
std::vector<double> gapErrors(MIDIClientRef client, MIDIPortRef out, MIDIEndpointRef destination,
                              MIDIEndpointRef source) {
    StampRecorder recorder;
    MIDIPortRef in = 0;
    CFStringRef name = cfString("stamps");
    MIDIInputPortCreate(client, name, &StampRecorder::readProc, &recorder, &in);
    CFRelease(name);
    MIDIPortConnectSource(in, source, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    constexpr int kNotes = 40;
    std::vector<std::chrono::steady_clock::time_point> sent;
    for (int i = 0; i < kNotes; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(150 + (i * 370) % 900));
        sent.push_back(std::chrono::steady_clock::now());
        sendMessage(out, destination, {0x90, 0x40, 0x40});
    }
    waitUntil([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.stamps.size() >= kNotes;
    });
    MIDIPortDispose(in);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    std::vector<double> errors;
    for (size_t i = 1; i < recorder.stamps.size() && i < sent.size(); ++i) {
        double sentGap = std::chrono::duration<double, std::micro>(sent[i] - sent[i - 1]).count();
        double arrivedGap =
            (static_cast<double>(recorder.stamps[i]) - static_cast<double>(recorder.stamps[i - 1])) / 1000;
        errors.push_back(std::abs(arrivedGap - sentGap));
    }
    std::sort(errors.begin(), errors.end());
    return errors;
}

}  // namespace

// With TESSMIDI_JACK_TIMING=cycle each event keeps its place in time: the
// gaps between notes arrive as they were sent, to a few frames (21 us each).
class JackCycleTimingTest : public JackLoopTest {
protected:
    void SetUp() override {
        setenv("TESSMIDI_JACK_TIMING", "cycle", 1);
        JackLoopTest::SetUp();
    }
};

TEST_F(JackCycleTimingTest, EventsKeepTheirSpacing) {
    std::vector<double> errors = gapErrors(client(), out_, destination_, findSource("Quiet:out"));
    ASSERT_GE(errors.size(), 30u);
    // The median: a loaded machine may delay a sender now and then.
    EXPECT_LT(errors[errors.size() / 2], 150.0);
}

TEST_F(JackLoopTest, ByDefaultEventsGoAtTheStartOfTheNextCycle) {
    // The counterpart: without the setting, gaps collapse to whole cycles.
    std::vector<double> errors = gapErrors(client(), out_, destination_, findSource("Quiet:out"));
    ASSERT_GE(errors.size(), 30u);
    EXPECT_GT(errors[errors.size() / 2], 150.0);
}

namespace {

// Stamps of what comes back through the loop, from a port of its own.
struct StampedLoop {
    StampRecorder recorder;
    MIDIPortRef in = 0;
    StampedLoop(MIDIClientRef client, MIDIEndpointRef source) {
        CFStringRef name = cfString("stamps");
        MIDIInputPortCreate(client, name, &StampRecorder::readProc, &recorder, &in);
        CFRelease(name);
        MIDIPortConnectSource(in, source, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~StampedLoop() { MIDIPortDispose(in); }
    std::vector<uint64_t> await(size_t count) {
        waitUntil([&] {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            return recorder.stamps.size() >= count;
        });
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.stamps;
    }
};

constexpr double kMicrosPerFrame = 1e6 / 48000;

}  // namespace

// One list of several events goes out in one cycle, one frame apart, so
// that a reader that takes the events of one frame in any order still sees
// ours in order; through the loop each comes back stamped at its own frame.
TEST_F(JackLoopTest, EventsOfOneListGoOneFrameApartAndComeBackEachAtItsFrame) {
    StampedLoop loop(client(), findSource("Quiet:out"));
    std::vector<Byte> bytes(256 + 14);
    MIDIPacketList* list = reinterpret_cast<MIDIPacketList*>(bytes.data());
    MIDIPacket* packet = MIDIPacketListInit(list);
    for (int note = 0; note < 6; ++note) {
        Byte data[3] = {0x90, static_cast<Byte>(0x40 + note), 0x40};
        packet = MIDIPacketListAdd(list, bytes.size(), packet, 0, 3, data);
        ASSERT_NE(packet, nullptr);
    }
    ASSERT_EQ(MIDISend(out_, destination_, list), noErr);
    std::vector<uint64_t> stamps = loop.await(6);
    ASSERT_EQ(stamps.size(), 6u);
    for (size_t i = 1; i < stamps.size(); ++i) {
        double gap = (static_cast<double>(stamps[i]) - static_cast<double>(stamps[i - 1])) / 1000;
        EXPECT_NEAR(gap, kMicrosPerFrame, 2.0) << "event " << i;
    }
}

// A list sent with a later host time goes out at the frame of that time and
// comes back stamped with it; one sent after it without a time goes first.
TEST_F(JackLoopTest, AListSentForLaterGoesAtTheFrameOfItsTimeAndDoesNotHoldUpOneForNow) {
    StampedLoop loop(client(), findSource("Quiet:out"));
    MIDITimeStamp due = mach_absolute_time() + 80'000'000;
    std::vector<Byte> bytes(64);
    MIDIPacketList* list = reinterpret_cast<MIDIPacketList*>(bytes.data());
    Byte later[3] = {0x90, 0x41, 0x40};
    MIDIPacketListAdd(list, bytes.size(), MIDIPacketListInit(list), due, 3, later);
    ASSERT_EQ(MIDISend(out_, destination_, list), noErr);
    MIDITimeStamp sentNow = mach_absolute_time();
    ASSERT_EQ(sendMessage(out_, destination_, {0x90, 0x42, 0x40}), noErr);
    std::vector<uint64_t> stamps = loop.await(2);
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_LT(stamps[0], due - 40'000'000) << "the list for now came first, well before the other's time";
    EXPECT_GT(stamps[0] + 20'000'000, sentNow);
    EXPECT_NEAR((static_cast<double>(stamps[1]) - static_cast<double>(due)) / 1000, 0.0, 2 * kMicrosPerFrame + 1);
}

namespace {

// The JACK name in a virtual endpoint's published names ("JACK port X"), or empty.
std::string jackNameOf(MIDIEndpointRef endpoint) {
    std::istringstream lines(stringProperty(endpoint, kMIDIPropertyPublishedNames));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("JACK port ", 0) == 0) return line.substr(std::strlen("JACK port "));
    return std::string();
}

bool listedByJack(const std::string& port) {
    return ("\n" + jackPorts()).find("\n" + port + "\n") != std::string::npos;
}

// A virtual destination that records what reaches it and a virtual source,
// made under the names given.
struct VirtualPair {
    Recorder recorder;
    MIDIEndpointRef destination = 0;
    MIDIEndpointRef source = 0;

    void create(MIDIClientRef client, const char* inName, const char* outName) {
        CFStringRef in = cfString(inName);
        CFStringRef out = cfString(outName);
        OSStatus destinationMade = MIDIDestinationCreate(client, in, &Recorder::readProc, &recorder, &destination);
        OSStatus sourceMade = MIDISourceCreate(client, out, &source);
        CFRelease(in);
        CFRelease(out);
        ASSERT_EQ(destinationMade, noErr);
        ASSERT_EQ(sourceMade, noErr);
    }
};

}  // namespace

// Virtual endpoints are ports of ours that other clients connect to; they
// go with their endpoint, and come back, under a name that the published
// names tell, when a server comes back.
TEST_F(JackTest, VirtualEndpointsArePortsOfOursThatOthersConnectToAndComeBackWithTheServer) {
    VirtualPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.create(client(), "Layer In", "Layer Out"));
    std::string in = jackNameOf(pair.destination);
    std::string out = jackNameOf(pair.source);
    ASSERT_NE(in.find(":Layer In"), std::string::npos) << stringProperty(pair.destination, kMIDIPropertyPublishedNames);
    ASSERT_NE(out.find(":Layer Out"), std::string::npos) << stringProperty(pair.source, kMIDIPropertyPublishedNames);
    EXPECT_TRUE(listedByJack(in) && listedByJack(out)) << jackPorts();
    EXPECT_EQ(findDestination(in), 0u) << "our own ports are not the server's endpoints";

    {
        auto sequencer = startJackClient({"jack_midiseq", "Sequencer", "4800", "0", "60", "2400"}, "Sequencer:out");
        ASSERT_EQ(run({"jack_connect", "Sequencer:out", in}), 0);
        EXPECT_TRUE(waitUntil([&] { return pair.recorder.byteCount() >= 6; }));
    }
    JackServer::instance().kill(SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return MIDIGetNumberOfSources() > 0 && jackNameOf(pair.destination).empty(); }))
        << "no longer published";

    JackServer::instance().startWithoutClients();
    // Joined again at a later lookup, which registers them again.
    ASSERT_TRUE(waitUntil([&] {
        MIDIGetNumberOfSources();
        return !jackNameOf(pair.destination).empty() && !jackNameOf(pair.source).empty();
    }));
    in = jackNameOf(pair.destination);
    EXPECT_TRUE(listedByJack(in) && listedByJack(jackNameOf(pair.source))) << jackPorts();
    pair.recorder.clear();
    auto sequencer = startJackClient({"jack_midiseq", "Sequencer", "4800", "0", "60", "2400"}, "Sequencer:out");
    ASSERT_EQ(run({"jack_connect", "Sequencer:out", in}), 0);
    EXPECT_TRUE(waitUntil([&] { return pair.recorder.byteCount() >= 6; }));

    ASSERT_EQ(MIDIEndpointDispose(pair.destination), noErr);
    EXPECT_FALSE(listedByJack(in)) << "gone with its endpoint: " << jackPorts();
}

namespace {

void sendFromSource(MIDIEndpointRef source, std::initializer_list<int> bytes) {
    std::vector<Byte> data(bytes.begin(), bytes.end());
    Byte storage[64];
    auto* list = reinterpret_cast<MIDIPacketList*>(storage);
    MIDIPacket* packet = MIDIPacketListInit(list);
    MIDIPacketListAdd(list, sizeof storage, packet, 0, static_cast<ByteCount>(data.size()), data.data());
    MIDIReceived(source, list);
}

}  // namespace

// A program that only publishes ports never lists devices, so nothing of its
// own joins a server that was killed and started again: the backend looks for
// it by itself, publishes the ports again under the names they had and says
// so, and counts what its sources were given in between as not sent.
TEST_F(JackTest, VirtualPortsComeBackByThemselvesWhenTheServerIsKilledAndStartedAgain) {
    VirtualPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.create(client(), "Back In", "Back Out"));
    const std::string in = jackNameOf(pair.destination);
    const std::string out = jackNameOf(pair.source);
    ASSERT_FALSE(in.empty() || out.empty()) << stringProperty(pair.destination, kMIDIPropertyPublishedNames);

    // No count or lookup of endpoints from here on: only the published names
    // are read, which asks no backend anything.
    ::testing::internal::CaptureStderr();
    JackServer::instance().kill(SIGKILL);
    bool left = waitUntil([&] { return jackNameOf(pair.destination).empty() && jackNameOf(pair.source).empty(); });
    constexpr int kNotesAway = 10;
    for (int i = 0; i < kNotesAway; ++i) sendFromSource(pair.source, {0x90, 0x40 + i, 0x40});
    auto starting = std::chrono::steady_clock::now();
    JackServer::instance().startWithoutClients();
    auto answering = std::chrono::steady_clock::now();
    bool back = left && waitUntil([&] { return jackNameOf(pair.destination) == in && jackNameOf(pair.source) == out; });
    auto published = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(left) << "the ports went with the server\n" << said;
    ASSERT_TRUE(back) << "published again as " << jackNameOf(pair.destination) << " and " << jackNameOf(pair.source)
                      << "\n"
                      << said << jackPorts();
    std::printf("virtual ports back %.0f ms after the server was started, %.0f ms after it answered\n",
                std::chrono::duration<double, std::milli>(published - starting).count(),
                std::chrono::duration<double, std::milli>(published - answering).count());
    // About 2 s; the margin is for a loaded machine.
    EXPECT_LT(published - starting, std::chrono::seconds(6));
    EXPECT_TRUE(listedByJack(in) && listedByJack(out)) << jackPorts();

    // One line says they are back, one what was not sent meanwhile.
    expectOneJoinLineNaming(said, "tessmidi jack: joined the JACK server again as ",
                            "; virtual ports published again as ", in, out);
    const std::string notSent = "tessmidi jack: " + std::to_string(3 * kNotesAway) +
                                " bytes from virtual sources not sent: the JACK server was away\n";
    EXPECT_EQ(occurrences(said, notSent), 1u) << said;

    // MIDI flows again, into the destination and out of the source.
    auto sequencer = startJackClient({"jack_midiseq", "Sequencer", "4800", "0", "60", "2400"}, "Sequencer:out");
    ASSERT_EQ(run({"jack_connect", "Sequencer:out", in}), 0);
    EXPECT_TRUE(waitUntil([&] { return pair.recorder.byteCount() >= 6; }));
    std::string dump = ::testing::TempDir() + "jack_midi_dump_back." + std::to_string(getpid()) + ".txt";
    auto monitor = startJackClient({"stdbuf", "-oL", "jack_midi_dump"}, "midi-monitor:input", dump);
    ASSERT_EQ(run({"jack_connect", out, "midi-monitor:input"}), 0);
    EXPECT_TRUE(waitUntil([&] {
        sendFromSource(pair.source, {0x90, 0x3C, 0x64});
        return !dumpedEvents(dump).empty();
    })) << jackPorts({"-c"});
    EXPECT_EQ(dumpedEvents(dump).front(), (std::vector<Byte>{0x90, 0x3C, 0x64}));
    monitor->kill(SIGTERM);
    unlink(dump.c_str());
    MIDIEndpointDispose(pair.source);
    MIDIEndpointDispose(pair.destination);
}

// A program that publishes ports while no server runs never lists devices
// either: the backend looks for a server by itself, joins the one that
// starts later, registers the ports there under their names and says so.
TEST_F(JackTest, VirtualPortsPublishedWhileNoServerRunsAppearOnOneThatStartsLater) {
    // Before the layer's first call, which starts the backend.
    JackServer::instance().kill(SIGTERM);
    Recorder recorder;
    MIDIEndpointRef destination = 0;
    MIDIEndpointRef source = 0;
    CFStringRef inName = cfString("Early In");
    CFStringRef outName = cfString("Early Out");
    ASSERT_EQ(MIDIDestinationCreate(client(), inName, &Recorder::readProc, &recorder, &destination), noErr);
    ASSERT_EQ(MIDISourceCreate(client(), outName, &source), noErr);
    CFRelease(inName);
    CFRelease(outName);
    EXPECT_EQ(jackNameOf(destination), "") << "no server to publish them on";
    EXPECT_EQ(jackNameOf(source), "");

    // From here on only the published names are read, which asks no backend anything.
    ::testing::internal::CaptureStderr();
    auto starting = std::chrono::steady_clock::now();
    JackServer::instance().startWithoutClients();
    bool published = waitUntil([&] { return !jackNameOf(destination).empty() && !jackNameOf(source).empty(); },
                               std::chrono::seconds(20));
    auto when = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(published) << said << jackPorts();
    std::printf("virtual ports published %.0f ms after the server was started\n",
                std::chrono::duration<double, std::milli>(when - starting).count());
    const std::string in = jackNameOf(destination);
    const std::string out = jackNameOf(source);
    EXPECT_NE(in.find(":Early In"), std::string::npos) << in;
    EXPECT_NE(out.find(":Early Out"), std::string::npos) << out;
    EXPECT_TRUE(listedByJack(in) && listedByJack(out)) << jackPorts();
    expectOneJoinLineNaming(said, "tessmidi jack: joined the JACK server as ", "; virtual ports published as ", in,
                            out);

    // MIDI flows into the destination and out of the source.
    auto sequencer = startJackClient({"jack_midiseq", "Sequencer", "4800", "0", "60", "2400"}, "Sequencer:out");
    ASSERT_EQ(run({"jack_connect", "Sequencer:out", in}), 0);
    EXPECT_TRUE(waitUntil([&] { return recorder.byteCount() >= 6; })) << jackPorts({"-c"});
    std::string dump = ::testing::TempDir() + "jack_midi_dump_early." + std::to_string(getpid()) + ".txt";
    auto monitor = startJackClient({"stdbuf", "-oL", "jack_midi_dump"}, "midi-monitor:input", dump);
    ASSERT_EQ(run({"jack_connect", out, "midi-monitor:input"}), 0);
    EXPECT_TRUE(waitUntil([&] {
        sendFromSource(source, {0x90, 0x3C, 0x64});
        return !dumpedEvents(dump).empty();
    })) << jackPorts({"-c"});
    std::vector<std::vector<Byte>> events = dumpedEvents(dump);
    if (!events.empty()) {
        EXPECT_EQ(events.front(), (std::vector<Byte>{0x90, 0x3C, 0x64}));
    }
    monitor->kill(SIGTERM);
    unlink(dump.c_str());
    MIDIEndpointDispose(source);
    MIDIEndpointDispose(destination);
}

namespace {

// What a notify proc heard: the endpoints added and removed, with the time.
struct Announcements {
    std::mutex mutex;
    std::vector<std::tuple<bool, MIDIEndpointRef, std::chrono::steady_clock::time_point>> changes;

    static void proc(const MIDINotification* message, void* refCon) {
        if (message->messageID != kMIDIMsgObjectAdded && message->messageID != kMIDIMsgObjectRemoved) return;
        auto* self = static_cast<Announcements*>(refCon);
        auto* change = reinterpret_cast<const MIDIObjectAddRemoveNotification*>(message);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->changes.emplace_back(message->messageID == kMIDIMsgObjectAdded, change->child,
                                   std::chrono::steady_clock::now());
    }

    // When the endpoint of that model was announced added (or, given its reference, removed).
    bool find(bool added, const std::string& model, MIDIEndpointRef* endpoint,
              std::chrono::steady_clock::time_point* when) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [wasAdded, child, time] : changes) {
            if (wasAdded != added) continue;
            if (added ? stringProperty(child, kMIDIPropertyModel) != model : child != *endpoint) continue;
            *endpoint = child;
            *when = time;
            return true;
        }
        return false;
    }
};

}  // namespace

TEST_F(JackTest, ANotifyProcHearsAClientsPortComeAndGo) {
    Announcements heard;
    MIDIClientRef watcher = 0;
    CFStringRef name = cfString("watcher");
    ASSERT_EQ(NClientRunLoop::clientCreate(name, &Announcements::proc, &heard, &watcher), noErr);
    CFRelease(name);
    MIDIEndpointRef endpoint = 0;
    std::chrono::steady_clock::time_point when;
    auto started = std::chrono::steady_clock::now();
    auto sequencer =
        std::make_unique<Child>(std::vector<std::string>{"jack_midiseq", "Watched", "48000", "0", "60", "10"});
    EXPECT_TRUE(waitUntil([&] { return heard.find(true, "Watched:out", &endpoint, &when); })) << jackPorts();
    std::printf("Watched:out announced %.1f ms after jack_midiseq was started (its start-up included)\n",
                std::chrono::duration<double, std::milli>(when - started).count());
    auto stopped = std::chrono::steady_clock::now();
    sequencer.reset();
    EXPECT_TRUE(waitUntil([&] { return heard.find(false, "", &endpoint, &when); })) << jackPorts();
    std::printf("and gone %.1f ms after it was stopped\n",
                std::chrono::duration<double, std::milli>(when - stopped).count());
    MIDIClientDispose(watcher);
}

namespace {

// paramErr, which the layer gives for a name that no program could show.
constexpr OSStatus kParamErr = -50;

// Every endpoint that the layer lists now, as "source MODEL" or
// "destination MODEL" (for a virtual endpoint, which has no model, its name).
std::vector<std::string> listedEndpoints() {
    std::vector<std::string> listed;
    auto add = [&](const char* kind, MIDIEndpointRef endpoint) {
        std::string model = stringProperty(endpoint, kMIDIPropertyModel);
        listed.push_back(std::string(kind) + " " +
                         (model.empty() ? stringProperty(endpoint, kMIDIPropertyName) : model));
    };
    for (ItemCount i = 0, n = MIDIGetNumberOfSources(); i < n; ++i) add("source", MIDIGetSource(i));
    for (ItemCount i = 0, n = MIDIGetNumberOfDestinations(); i < n; ++i) add("destination", MIDIGetDestination(i));
    return listed;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Whether a listed endpoint is a port of this process's JACK clients.
bool ofOurClients(const std::string& line) {
    return line.find(" tessmidi:") != std::string::npos || line.find(" tessmidi out:") != std::string::npos;
}

CFStringRef cfUnits(const std::u16string& units) {
    return CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(units.data()),
                                        static_cast<CFIndex>(units.size()));
}

// Makes a virtual endpoint of that name; its status, and in `refusal` why the layer made none.
OSStatus makeVirtual(MIDIClientRef client, bool source, const std::u16string& name, MIDIEndpointRef* endpoint,
                     Recorder& recorder, std::string* refusal = nullptr) {
    CFStringRef cfName = cfUnits(name);
    *endpoint = 0;
    OSStatus status = source ? MIDISourceCreate(client, cfName, endpoint)
                             : MIDIDestinationCreate(client, cfName, &Recorder::readProc, &recorder, endpoint);
    CFRelease(cfName);
    if (refusal != nullptr) {
        refusal->clear();
        if (CFStringRef why = MIDIPlatformCopyVirtualRefusal()) {
            CFIndex length = CFStringGetLength(why);
            std::u16string units(static_cast<size_t>(length), u'\0');
            CFStringGetCharacters(why, CFRangeMake(0, length), reinterpret_cast<UniChar*>(&units[0]));
            CFRelease(why);
            for (char16_t unit : units) *refusal += unit < 0x80 ? static_cast<char>(unit) : '?';
        }
    }
    return status;
}

}  // namespace

// The ports that carry our devices' traffic (an input link to a source we
// listen to, an output link to a destination we sent to) are endpoints
// neither here nor in another process that runs the layer; our virtual
// endpoints are listed here once, as themselves, and elsewhere as the JACK
// ports they are.
TEST_F(JackTest, OurLinksAreNoEndpointsAnywhereAndVirtualPortsAreListedOnce) {
    auto quiet = startJackClient(quietSequencer("Quiet"), "Quiet:out");
    auto sine = startJackClient({"jack_midisine"}, "midisine:midi_in");
    ASSERT_TRUE(waitUntil([] { return findSource("Quiet:out") != 0 && findDestination("midisine:midi_in") != 0; }))
        << jackPorts();
    Recorder recorder;
    MIDIPortRef in = inputPort(recorder);
    ASSERT_EQ(MIDIPortConnectSource(in, findSource("Quiet:out"), nullptr), noErr);
    MIDIPortRef out = outputPort();
    ASSERT_EQ(sendMessage(out, findDestination("midisine:midi_in"), {0xFE}), noErr);
    MIDIEndpointRef source = 0;
    MIDIEndpointRef destination = 0;
    ASSERT_EQ(makeVirtual(client(), true, u"Twin Out", &source, recorder), noErr);
    ASSERT_EQ(makeVirtual(client(), false, u"Twin In", &destination, recorder), noErr);
    // Two links and two virtual ports of ours on the server.
    ASSERT_TRUE(waitUntil([] {
        std::string ports = jackPorts();
        size_t ours = 0;
        for (size_t at = ports.find("tessmidi"); at != std::string::npos; at = ports.find("\ntessmidi", at + 1)) ++ours;
        return ours >= 4;
    })) << jackPorts();

    // Here, while the server settles: nothing of our clients, and each virtual port once.
    std::vector<std::string> listed;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        listed = listedEndpoints();
        for (const auto& line : listed) ASSERT_FALSE(ofOurClients(line)) << joined(listed) << jackPorts();
    }
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "source Twin Out"), 1) << joined(listed);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "destination Twin In"), 1) << joined(listed);

    // Another process: our virtual ports, nothing else of ours.
    std::string output = ::testing::TempDir() + "jack_probe_list." + std::to_string(getpid()) + ".txt";
    ASSERT_EQ(run({LAYER_PROBE}, output), 0);
    std::ifstream file(output);
    std::vector<std::string> elsewhere;
    for (std::string line; std::getline(file, line);)
        if (ofOurClients(line)) elsewhere.push_back(line);
    unlink(output.c_str());
    std::sort(elsewhere.begin(), elsewhere.end());
    EXPECT_EQ(elsewhere, (std::vector<std::string>{"destination tessmidi:Twin In", "source tessmidi out:Twin Out"}))
        << jackPorts();
}

// Names that JACK cannot take, or would take apart from what was asked,
// make no virtual endpoint, and the layer says why; a name of the form of
// our links' is one of them, so that a link never meets a virtual port of
// its name.
TEST_F(JackTest, VirtualNamesThatCannotBePublishedAreRefusedWithTheReason) {
    struct Case {
        const char* what;
        std::u16string name;
        OSStatus status;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", u"", kMIDINotPermitted, "jack: JACK takes no port without a name"},
        {"10,000 characters", std::u16string(10000, u'x'), kMIDINotPermitted, "bytes long, and JACK takes at most"},
        {"a link's input name", u"~in_2", kMIDINotPermitted,
         "the form of the names that tessmidi gives its own JACK ports"},
        {"a link's output name", u"~out_12", kMIDINotPermitted,
         "the form of the names that tessmidi gives its own JACK ports"},
        {"a link's name made unique", u"~out_1-85", kMIDINotPermitted,
         "the form of the names that tessmidi gives its own JACK ports"},
        {"a newline", u"Two\nLines", kParamErr, "the name holds a control character"},
        {"a C1 control", u"Odd\u0085", kParamErr, "the name holds a control character"},
        {"a lone high surrogate", u"A\xD800", kParamErr, "the name holds a lone surrogate"},
        {"a lone low surrogate", u"\xDC00Z", kParamErr, "the name holds a lone surrogate"},
    };
    Recorder recorder;
    std::string before = jackPorts();
    for (const Case& c : cases) {
        for (bool source : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (source ? ", source" : ", destination"));
            MIDIEndpointRef endpoint = 0;
            std::string refusal;
            EXPECT_EQ(makeVirtual(client(), source, c.name, &endpoint, recorder, &refusal), c.status);
            EXPECT_EQ(endpoint, 0u);
            EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
        }
    }
    EXPECT_EQ(jackPorts(), before) << "no port was made";
    // A name that the links once had, and names next to theirs, are fine.
    for (const char16_t* name :
         {u"out_2", u"in_2", u"~in_", u"~out_02", u"~in_2 2", u"~in_2-", u"~out_1-x", u"\U0001F3B9 Keys"}) {
        MIDIEndpointRef endpoint = 0;
        std::string refusal;
        EXPECT_EQ(makeVirtual(client(), true, name, &endpoint, recorder, &refusal), noErr) << refusal;
        EXPECT_NE(endpoint, 0u);
        EXPECT_EQ(MIDIEndpointDispose(endpoint), noErr);
    }
}

// Sixteen ports of one name, the 17th refused; 64 virtual sources, the 65th
// refused; and with all of them there a device's send still gets its link.
TEST_F(JackTest, VirtualPortsHaveLimitsOfTheirOwnApartFromTheDevicesLinks) {
    Recorder recorder;
    std::vector<MIDIEndpointRef> sources;
    std::string refusal;
    for (int i = 1; i <= 16; ++i) {
        MIDIEndpointRef endpoint = 0;
        ASSERT_EQ(makeVirtual(client(), true, u"Same", &endpoint, recorder, &refusal), noErr) << i << " " << refusal;
        std::string expected = i == 1 ? ":Same" : ":Same " + std::to_string(i);
        EXPECT_EQ(jackNameOf(endpoint).substr(jackNameOf(endpoint).find(':')), expected);
        sources.push_back(endpoint);
    }
    MIDIEndpointRef endpoint = 0;
    EXPECT_EQ(makeVirtual(client(), true, u"Same", &endpoint, recorder, &refusal), kMIDINotPermitted);
    EXPECT_NE(refusal.find("already 16 JACK ports called \"Same\""), std::string::npos) << refusal;
    // A destination of that name is a port of the other client.
    EXPECT_EQ(makeVirtual(client(), false, u"Same", &endpoint, recorder, &refusal), noErr) << refusal;
    EXPECT_EQ(MIDIEndpointDispose(endpoint), noErr);

    while (sources.size() < 64) {
        std::u16string name = u"Many " + std::u16string(1, static_cast<char16_t>(u'A' + sources.size() % 26)) +
                              std::u16string(1, static_cast<char16_t>(u'a' + sources.size() / 26));
        ASSERT_EQ(makeVirtual(client(), true, name, &endpoint, recorder, &refusal), noErr)
            << sources.size() << " " << refusal;
        sources.push_back(endpoint);
    }
    EXPECT_EQ(makeVirtual(client(), true, u"One Too Many", &endpoint, recorder, &refusal), kMIDINotPermitted);
    EXPECT_NE(refusal.find("already 64 virtual sources published in JACK"), std::string::npos) << refusal;

    std::string dump = ::testing::TempDir() + "jack_limits_dump." + std::to_string(getpid()) + ".txt";
    auto monitor = startJackClient({"stdbuf", "-oL", "jack_midi_dump"}, "midi-monitor:input", dump);
    ASSERT_TRUE(waitUntil([] { return findDestination("midi-monitor:input") != 0; })) << jackPorts();
    MIDIPortRef out = outputPort();
    EXPECT_EQ(sendMessage(out, findDestination("midi-monitor:input"), {0x90, 0x40, 0x50}), noErr);
    EXPECT_TRUE(waitUntil([&] { return !dumpedEvents(dump).empty(); })) << jackPorts();
    EXPECT_EQ(dumpedEvents(dump), (std::vector<std::vector<Byte>>{{0x90, 0x40, 0x50}}));
    unlink(dump.c_str());
    // Once one goes, its place can be taken again.
    EXPECT_EQ(MIDIEndpointDispose(sources.back()), noErr);
    EXPECT_EQ(makeVirtual(client(), true, u"One Too Many", &endpoint, recorder, &refusal), noErr) << refusal;
}

// Virtual ports named as the links once were (out_2, in_2) leave the links
// alone: the second output link and the second input link carry traffic.
TEST_F(JackTest, VirtualPortsNamedLikeLinksLeaveTheLinksWorking) {
    Recorder virtualIn;
    MIDIEndpointRef source = 0;
    MIDIEndpointRef destination = 0;
    ASSERT_EQ(makeVirtual(client(), true, u"out_2", &source, virtualIn), noErr);
    ASSERT_EQ(makeVirtual(client(), false, u"in_2", &destination, virtualIn), noErr);
    std::string dump = ::testing::TempDir() + "jack_clash_dump." + std::to_string(getpid()) + ".txt";
    auto sine = startJackClient({"jack_midisine"}, "midisine:midi_in");
    auto monitor = startJackClient({"stdbuf", "-oL", "jack_midi_dump"}, "midi-monitor:input", dump);
    auto quiet = startJackClient(quietSequencer("Quiet"), "Quiet:out");
    auto sequencer = startJackClient({"jack_midiseq", "Playing", "4800", "0", "60", "2400"}, "Playing:out");
    ASSERT_TRUE(waitUntil([] {
        return findDestination("midisine:midi_in") != 0 && findDestination("midi-monitor:input") != 0 &&
               findSource("Quiet:out") != 0 && findSource("Playing:out") != 0;
    })) << jackPorts();
    // The second link each way.
    MIDIPortRef out = outputPort();
    ASSERT_EQ(sendMessage(out, findDestination("midisine:midi_in"), {0xFE}), noErr);
    ASSERT_EQ(sendMessage(out, findDestination("midi-monitor:input"), {0x90, 0x41, 0x51}), noErr);
    EXPECT_TRUE(waitUntil([&] { return !dumpedEvents(dump).empty(); })) << jackPorts({"-c"});
    EXPECT_EQ(dumpedEvents(dump), (std::vector<std::vector<Byte>>{{0x90, 0x41, 0x51}}));
    Recorder recorder;
    MIDIPortRef in = inputPort(recorder);
    ASSERT_EQ(MIDIPortConnectSource(in, findSource("Quiet:out"), nullptr), noErr);
    ASSERT_EQ(MIDIPortConnectSource(in, findSource("Playing:out"), nullptr), noErr);
    EXPECT_TRUE(waitUntil([&] { return recorder.byteCount() >= 6; })) << jackPorts({"-c"});
    unlink(dump.c_str());
}

// The program's name becomes the JACK clients' names: a control character in
// it becomes '-' (a newline would split jack_lsp's lines and the published
// names), a lone surrogate U+FFFD (it has no UTF-8).
TEST_F(JackTest, ClientNamesCarryNoControlCharactersAndValidUtf8Only) {
    CFStringRef name = cfUnits(u"Lone\xD800 Keys\nTwo");
    ASSERT_EQ(MIDIClientCreate(name, nullptr, nullptr, &client_), noErr);
    CFRelease(name);
    Recorder recorder;
    MIDIEndpointRef source = 0;
    ASSERT_EQ(makeVirtual(client_, true, u"Out", &source, recorder), noErr);
    const std::string expected = "Lone\xEF\xBF\xBD Keys-Two out:Out";
    EXPECT_EQ(stringProperty(source, kMIDIPropertyPublishedNames).find('\n'), std::string::npos)
        << stringProperty(source, kMIDIPropertyPublishedNames);
    EXPECT_EQ(jackNameOf(source), expected);
    EXPECT_TRUE(listedByJack(expected)) << jackPorts();
}
