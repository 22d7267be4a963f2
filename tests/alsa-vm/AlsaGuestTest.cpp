// The ALSA sequencer backend against a real sequencer, inside the throw-away
// guest that run-in-guest.sh boots: snd-seq-dummy gives Midi Through, and
// snd-virmidi raw MIDI devices with sequencer ports. The peers are ALSA's own
// tools: aplaymidi, aseqdump and amidi. Everything goes through the CoreMIDI
// calls of our layer, as the JNI library makes them.
#include "Diagnostics.h"
#include "NClientRunLoop.h"

#include <CoreMIDI/CoreMIDI.h>

#include "../support/SharedSupport.h"

#include <gtest/gtest.h>
#include <mach/mach_time.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

const char* midiFile() {
    const char* path = std::getenv("ALSA_TEST_MIDI_FILE");
    return path != nullptr ? path : "/usr/share/games/openttd/baseset/openmsx/5432gone_redfarn.mid";
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
    return testsupport::pollUntil(condition, limit, 20ms);
}

std::string stringProperty(MIDIObjectRef object, CFStringRef key) {
    return testsupport::utf8Property(object, key, "<none>");
}

enum class Kind { Source, Destination };

std::vector<MIDIEndpointRef> endpoints(Kind kind) {
    std::vector<MIDIEndpointRef> all;
    ItemCount count = kind == Kind::Source ? MIDIGetNumberOfSources() : MIDIGetNumberOfDestinations();
    for (ItemCount i = 0; i < count; ++i)
        all.push_back(kind == Kind::Source ? MIDIGetSource(i) : MIDIGetDestination(i));
    return all;
}

MIDIEndpointRef findByName(Kind kind, const std::string& name) {
    for (MIDIEndpointRef endpoint : endpoints(kind))
        if (stringProperty(endpoint, kMIDIPropertyName) == name) return endpoint;
    return 0;
}

MIDIEndpointRef findByModel(Kind kind, const std::string& model) {
    for (MIDIEndpointRef endpoint : endpoints(kind))
        if (stringProperty(endpoint, kMIDIPropertyModel) == model) return endpoint;
    return 0;
}

CFStringRef cfString(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

// What the read callback of one input port received, bytes and list count.
struct Received {
    std::mutex mutex;
    std::vector<Byte> bytes;
    size_t lists = 0;

    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes.size();
    }
    std::vector<Byte> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
};

void readProc(const MIDIPacketList* list, void* refCon, void*) {
    auto* received = static_cast<Received*>(refCon);
    std::lock_guard<std::mutex> lock(received->mutex);
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet))
        received->bytes.insert(received->bytes.end(), packet->data, packet->data + packet->length);
    ++received->lists;
}

void sendBytes(MIDIPortRef port, MIDIEndpointRef destination, const std::vector<Byte>& bytes) {
    // Pieces of at most 32000 bytes, each a list of its own, as the Java side sends long messages.
    const size_t piece = 32000;
    std::vector<Byte> storage(piece + 64);
    auto* list = reinterpret_cast<MIDIPacketList*>(storage.data());
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t length = std::min(piece, bytes.size() - at);
        MIDIPacket* packet = MIDIPacketListInit(list);
        ASSERT_NE(MIDIPacketListAdd(list, ByteCount(storage.size()), packet, 0, ByteCount(length), &bytes[at]),
                  nullptr);
        ASSERT_EQ(MIDISend(port, destination, list), noErr);
    }
}

// A child process with its output in a file.
struct Child {
    pid_t pid = -1;
    std::string output;

    Child(std::vector<std::string> argv, const std::string& outputFile) : output(outputFile) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(&arg[0]);
        args.push_back(nullptr);
        if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(); }

    // The exit status, or -1 when it did not end in time.
    int wait(std::chrono::seconds limit) {
        int status = 0;
        bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void stop(int signal = SIGTERM) {
        if (pid <= 0) return;
        kill(pid, signal);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string text() const {
        std::ifstream in(output);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
};

// ---- a small Standard MIDI File reader: the note events of every track ----

struct Note {
    bool on;
    int key;
    int velocity;  // of a note-on; 0 for a note-off
    bool operator==(const Note& other) const {
        return on == other.on && key == other.key && velocity == other.velocity;
    }
};

using NotesByChannel = std::map<int, std::vector<Note>>;

void addNote(NotesByChannel& notes, int status, int key, int velocity) {
    int type = status & 0xF0;
    if (type != 0x80 && type != 0x90) return;
    bool on = type == 0x90 && velocity > 0;
    notes[status & 0x0F].push_back(Note{on, key, on ? velocity : 0});
}

// Notes per channel in playing order: merged over tracks by time, the
// earlier track first at equal times.
NotesByChannel notesOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<Byte> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Timed {
        uint64_t tick;
        size_t track, order;
        int status, key, velocity;
    };
    std::vector<Timed> all;
    size_t at = 14, track = 0;
    while (at + 8 <= file.size()) {
        uint32_t length = (uint32_t(file[at + 4]) << 24) | (file[at + 5] << 16) | (file[at + 6] << 8) | file[at + 7];
        bool isTrack = std::memcmp(&file[at], "MTrk", 4) == 0;
        size_t i = at + 8, end = std::min(file.size(), i + length);
        at = end;
        if (!isTrack) continue;
        auto vlq = [&] {
            uint64_t value = 0;
            while (i < end) {
                Byte b = file[i++];
                value = (value << 7) | (b & 0x7F);
                if (b < 0x80) break;
            }
            return value;
        };
        uint64_t tick = 0;
        int running = 0;
        size_t order = 0;
        while (i < end) {
            tick += vlq();
            int status = file[i];
            if (status >= 0x80)
                ++i;
            else
                status = running;
            if (status == 0xFF) {
                ++i;  // meta type
                i += vlq();
            } else if (status == 0xF0 || status == 0xF7) {
                i += vlq();
            } else {
                running = status;
                int type = status & 0xF0;
                int data1 = file[i++];
                int data2 = (type == 0xC0 || type == 0xD0) ? 0 : file[i++];
                if (type == 0x80 || type == 0x90) all.push_back({tick, track, order++, status, data1, data2});
            }
        }
        ++track;
    }
    std::stable_sort(all.begin(), all.end(), [](const Timed& a, const Timed& b) {
        return std::tie(a.tick, a.track, a.order) < std::tie(b.tick, b.track, b.order);
    });
    NotesByChannel notes;
    for (const Timed& t : all) addNote(notes, t.status, t.key, t.velocity);
    return notes;
}

// The note events in a stream of MIDI bytes, per channel.
NotesByChannel notesOfStream(const std::vector<Byte>& bytes) {
    NotesByChannel notes;
    for (size_t i = 0; i < bytes.size();) {
        int status = bytes[i];
        if (status < 0x80 || status >= 0xF0) {  // system messages carry no notes
            ++i;
            continue;
        }
        int type = status & 0xF0;
        size_t length = (type == 0xC0 || type == 0xD0) ? 2 : 3;
        if (i + length > bytes.size()) break;
        if (type == 0x80 || type == 0x90) addNote(notes, status, bytes[i + 1], bytes[i + 2]);
        i += length;
    }
    return notes;
}

size_t noteCount(const NotesByChannel& notes) {
    size_t count = 0;
    for (const auto& channel : notes) count += channel.second.size();
    return count;
}

// ---- the fixture: one client, an input port with its own record, an output port ----

class AlsaGuest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CFStringRef name = cfString("alsa guest tests");
        ASSERT_EQ(NClientRunLoop::clientCreate(name, nullptr, nullptr, &client_), noErr);
        CFRelease(name);
    }

    void SetUp() override {
        CFStringRef in = cfString("in"), out = cfString("out");
        ASSERT_EQ(MIDIInputPortCreate(client_, in, readProc, &received_, &input_), noErr);
        ASSERT_EQ(MIDIOutputPortCreate(client_, out, &output_), noErr);
        CFRelease(in);
        CFRelease(out);
    }

    void TearDown() override {
        MIDIPortDispose(input_);
        MIDIPortDispose(output_);
    }

    MIDIEndpointRef required(Kind kind, const std::string& name) {
        MIDIEndpointRef endpoint = findByName(kind, name);
        EXPECT_NE(endpoint, 0u) << (kind == Kind::Source ? "source " : "destination ") << name << " not listed";
        return endpoint;
    }

    static MIDIClientRef client_;
    Received received_;
    MIDIPortRef input_ = 0;
    MIDIPortRef output_ = 0;
};

MIDIClientRef AlsaGuest::client_ = 0;

TEST_F(AlsaGuest, ListsSequencerPortsByNameAndLeavesOutSystemAndOwnPorts) {
    for (Kind kind : {Kind::Source, Kind::Destination}) {
        for (MIDIEndpointRef endpoint : endpoints(kind)) {
            std::printf("%s %08x name \"%s\" model \"%s\" manufacturer \"%s\" displayName \"%s\"\n",
                        kind == Kind::Source ? "source" : "destination", endpoint,
                        stringProperty(endpoint, kMIDIPropertyName).c_str(),
                        stringProperty(endpoint, kMIDIPropertyModel).c_str(),
                        stringProperty(endpoint, kMIDIPropertyManufacturer).c_str(),
                        stringProperty(endpoint, kMIDIPropertyDisplayName).c_str());
            std::string model = stringProperty(endpoint, kMIDIPropertyModel);
            EXPECT_NE(model, "System");
            EXPECT_NE(model, "tessmidi");
        }
        EXPECT_EQ(stringProperty(endpoints(kind).at(0), kMIDIPropertyName), "Bus 1");

        struct Expected {
            const char* name;
            const char* model;
            const char* displayName;
        };
        const Expected expected[] = {
            {"Midi Through Port-0", "Midi Through", "Midi Through Port-0"},
            {"VirMIDI 0-0", "Virtual Raw MIDI 0-0", "Virtual Raw MIDI 0-0: VirMIDI 0-0"},
            {"VirMIDI 0-1", "Virtual Raw MIDI 0-1", "Virtual Raw MIDI 0-1: VirMIDI 0-1"},
        };
        for (const Expected& port : expected) {
            MIDIEndpointRef endpoint = required(kind, port.name);
            if (endpoint == 0) continue;
            EXPECT_EQ(stringProperty(endpoint, kMIDIPropertyModel), port.model);
            EXPECT_EQ(stringProperty(endpoint, kMIDIPropertyManufacturer), "ALSA");
            EXPECT_EQ(stringProperty(endpoint, kMIDIPropertyDisplayName), port.displayName);
            EXPECT_EQ(findByName(kind, port.name), endpoint) << "a port keeps its reference";
        }
    }
}

TEST_F(AlsaGuest, NoteSentToMidiThroughComesBackThroughTheReadCallback) {
    MIDIEndpointRef through = required(Kind::Source, "Midi Through Port-0");
    MIDIEndpointRef throughIn = required(Kind::Destination, "Midi Through Port-0");
    ASSERT_EQ(MIDIPortConnectSource(input_, through, nullptr), noErr);
    const std::vector<Byte> note = {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00};
    sendBytes(output_, throughIn, note);
    ASSERT_TRUE(waitUntil([&] { return received_.size() >= note.size(); }, 20s));
    EXPECT_EQ(received_.copy(), note);

    // Disconnected, nothing more arrives on this port.
    ASSERT_EQ(MIDIPortDisconnectSource(input_, through), noErr);
    sendBytes(output_, throughIn, note);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(received_.size(), note.size());
}

namespace {

// Each packet that reaches the callback: its first data byte pair, its
// stamp, and the host time at which the callback ran.
struct Stamped {
    Byte note;
    MIDITimeStamp stamp;
    MIDITimeStamp came;
};

struct StampRecorder {
    std::mutex mutex;
    std::vector<Stamped> all;
    static void readProc(const MIDIPacketList* list, void* refCon, void*) {
        auto* self = static_cast<StampRecorder*>(refCon);
        MIDITimeStamp came = mach_absolute_time();
        std::lock_guard<std::mutex> lock(self->mutex);
        const MIDIPacket* packet = &list->packet[0];
        for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
            MIDITimeStamp stamp;
            std::memcpy(&stamp, &packet->timeStamp, sizeof stamp);
            if (packet->length >= 2) self->all.push_back(Stamped{packet->data[1], stamp, came});
        }
    }
    std::vector<Stamped> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return all;
    }
};

void sendAt(MIDIPortRef port, MIDIEndpointRef destination, Byte note, MIDITimeStamp time) {
    Byte bytes[64];
    MIDIPacketList* list = reinterpret_cast<MIDIPacketList*>(bytes);
    const Byte data[3] = {0x90, note, 0x40};
    MIDIPacketListAdd(list, sizeof bytes, MIDIPacketListInit(list), time, 3, data);
    MIDISend(port, destination, list);
}

constexpr MIDITimeStamp kMillisecond = 1000000;

// A note sent for later through `send` comes back through Midi Through at
// its time, with that time, within a millisecond; a note for now sent after
// it does not wait for it. `recorder` has `already` notes when it begins.
void expectLaterNoteAtItsTime(StampRecorder& recorder, size_t already,
                              const std::function<void(Byte note, MIDITimeStamp time)>& send, const char* what) {
    MIDITimeStamp due = mach_absolute_time() + 150 * kMillisecond;
    send(2, due);
    send(3, 0);
    ASSERT_TRUE(waitUntil([&] { return recorder.copy().size() >= already + 2; }, 20s));
    std::vector<Stamped> all = recorder.copy();
    ASSERT_EQ(all.size(), already + 2);
    EXPECT_EQ(all[already].note, 3) << "the note for now went first";
    EXPECT_EQ(all[already + 1].note, 2);
    EXPECT_LT(all[already].came, due);
    double error = (static_cast<double>(all[already + 1].stamp) - static_cast<double>(due)) / 1e6;
    std::printf("a note sent 150 ms ahead %s came back %.3f ms from its time\n", what, error);
    EXPECT_NEAR(error, 0.0, 1.0);
    EXPECT_GE(all[already + 1].came + kMillisecond, due) << "it did not come early";
}

}  // namespace

// Through Midi Through and back: what arrives carries the sequencer's time
// of its arrival; a note sent for later waits in our queue and comes back at
// its time, with that time, within a millisecond; a note for now sent after
// it does not wait for it.
TEST_F(AlsaGuest, InputCarriesItsArrivalTimeAndOutputForLaterGoesAtItsTime) {
    StampRecorder recorder;
    MIDIPortRef stamps = 0;
    CFStringRef name = cfString("stamps");
    ASSERT_EQ(MIDIInputPortCreate(client_, name, &StampRecorder::readProc, &recorder, &stamps), noErr);
    CFRelease(name);
    ASSERT_EQ(MIDIPortConnectSource(stamps, required(Kind::Source, "Midi Through Port-0"), nullptr), noErr);
    MIDIEndpointRef through = required(Kind::Destination, "Midi Through Port-0");
    std::this_thread::sleep_for(200ms);

    MIDITimeStamp before = mach_absolute_time();
    sendAt(output_, through, 1, 0);
    MIDITimeStamp after = mach_absolute_time();
    ASSERT_TRUE(waitUntil([&] { return recorder.copy().size() >= 1; }, 20s));
    Stamped now = recorder.copy()[0];
    EXPECT_GE(now.stamp + kMillisecond, before) << "stamped when it arrived";
    EXPECT_LE(now.stamp, after + kMillisecond);

    expectLaterNoteAtItsTime(
        recorder, 1, [&](Byte note, MIDITimeStamp time) { sendAt(output_, through, note, time); }, "to a destination");
    MIDIPortDispose(stamps);
}

TEST_F(AlsaGuest, EveryNoteOfAMidiFilePlayedByAplaymidiArrivesInOrder) {
    NotesByChannel expected = notesOfFile(midiFile());
    ASSERT_GT(noteCount(expected), 100u) << midiFile();
    ASSERT_EQ(MIDIPortConnectSource(input_, required(Kind::Source, "Midi Through Port-0"), nullptr), noErr);

    Child player({"aplaymidi", "-p", "Midi Through:0", midiFile()}, "/tmp/aplaymidi.txt");
    ASSERT_GT(player.pid, 0);
    int status = player.wait(240s);
    EXPECT_EQ(status, 0) << player.text();
    waitUntil([&] { return noteCount(notesOfStream(received_.copy())) >= noteCount(expected); }, 30s);

    NotesByChannel got = notesOfStream(received_.copy());
    EXPECT_EQ(noteCount(got), noteCount(expected));
    for (const auto& channel : expected) {
        const auto& want = channel.second;
        const auto& have = got[channel.first];
        ASSERT_EQ(have.size(), want.size()) << "channel " << channel.first;
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_TRUE(have[i] == want[i]) << "channel " << channel.first << " note event " << i << ": key "
                                            << have[i].key << " instead of " << want[i].key;
    }
    std::printf("%zu note events on %zu channels arrived in order\n", noteCount(got), got.size());
}

// How many ports of that name `aconnect -l` lists: tells when a program's
// port exists, independently of the layer.
int portsNamed(const std::string& name) {
    Child list({"aconnect", "-l"}, "/tmp/aconnect.txt");
    if (list.wait(30s) != 0) return -1;
    std::istringstream lines(list.text());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        // A port line: spaces, its number, then its name in quotes, padded.
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || start == 0 || !std::isdigit(static_cast<unsigned char>(line[start])))
            continue;
        size_t open = line.find('\'', start), close = line.rfind('\'');
        if (open == std::string::npos || close <= open) continue;
        std::string port = line.substr(open + 1, close - open - 1);
        port.erase(port.find_last_not_of(' ') + 1);
        if (port == name) ++count;
    }
    return count;
}

TEST_F(AlsaGuest, AseqdumpAppearsAsADestinationPrintsWhatWeSendAndVanishesWithIt) {
    ASSERT_EQ(findByModel(Kind::Destination, "aseqdump"), 0u);
    Child dump({"aseqdump"}, "/tmp/aseqdump.txt");
    ASSERT_GT(dump.pid, 0);
    // Once the sequencer has its port, the very next lookup lists it.
    ASSERT_TRUE(waitUntil([&] { return portsNamed("aseqdump") == 1; }, 30s));
    MIDIEndpointRef destination = findByModel(Kind::Destination, "aseqdump");
    ASSERT_NE(destination, 0u) << "listed at the first lookup after it appeared";
    EXPECT_EQ(stringProperty(destination, kMIDIPropertyName), "aseqdump");
    EXPECT_EQ(stringProperty(destination, kMIDIPropertyDisplayName), "aseqdump");

    sendBytes(output_, destination, {0x90, 0x3C, 0x64, 0xB1, 0x07, 0x50});
    bool printed = waitUntil(
        [&] {
            std::string text = dump.text();
            return text.find("velocity 100") != std::string::npos && text.find("value 80") != std::string::npos;
        },
        20s);
    std::string text = dump.text();
    if (!printed) {  // perhaps its output waits in a buffer: it flushes when it ends
        dump.stop();
        text = dump.text();
    }
    std::printf("aseqdump printed:\n%s\n", text.c_str());
    EXPECT_NE(text.find("Note on                 0, note 60, velocity 100"), std::string::npos);
    EXPECT_NE(text.find("Control change          1, controller 7, value 80"), std::string::npos);

    dump.stop();
    EXPECT_EQ(findByModel(Kind::Destination, "aseqdump"), 0u) << "gone at the next lookup";
    EXPECT_EQ(stringProperty(destination, kMIDIPropertyName), "<none>");
    alignas(MIDIPacketList) Byte storage[32];
    auto* list = reinterpret_cast<MIDIPacketList*>(storage);
    const Byte note[] = {0x90, 0x3C, 0x64};
    MIDIPacketListAdd(list, sizeof storage, MIDIPacketListInit(list), 0, sizeof note, note);
    EXPECT_EQ(MIDISend(output_, destination, list), kMIDIUnknownEndpoint) << "sending to a vanished port";
}

// The number `aconnect -l` gives the client of that name, or -1.
int clientNumber(const std::string& name) {
    Child list({"aconnect", "-l"}, "/tmp/aconnect.txt");
    if (list.wait(30s) != 0) return -1;
    std::istringstream lines(list.text());
    for (std::string line; std::getline(lines, line);) {
        int number = -1;
        char quoted[128] = {};
        if (std::sscanf(line.c_str(), "client %d: '%127[^']'", &number, quoted) == 2 && name == quoted) return number;
    }
    return -1;
}

// A program that ends and starts again gets its old client number back, and
// its new port the old one's address and names. It is another port all the
// same (the sequencer ended every subscription to the old one), so it is
// another endpoint, even when no lookup happened in between.
TEST_F(AlsaGuest, APortThatComesBackAtTheSameAddressIsANewEndpoint) {
    MIDIEndpointRef old = 0;
    int oldClient = -1;
    {
        Child dump({"aseqdump"}, "/tmp/aseqdump-old.txt");
        ASSERT_TRUE(waitUntil([&] { return (old = findByModel(Kind::Destination, "aseqdump")) != 0; }, 30s));
        oldClient = clientNumber("aseqdump");
    }
    Child dump({"aseqdump"}, "/tmp/aseqdump-new.txt");
    ASSERT_TRUE(waitUntil([&] { return portsNamed("aseqdump") == 1; }, 30s));
    if (clientNumber("aseqdump") != oldClient) GTEST_SKIP() << "the sequencer gave it another number";

    MIDIEndpointRef renewed = findByModel(Kind::Destination, "aseqdump");
    ASSERT_NE(renewed, 0u);
    EXPECT_NE(renewed, old);
    EXPECT_EQ(stringProperty(old, kMIDIPropertyName), "<none>");
    sendBytes(output_, renewed, {0x90, 0x3D, 0x65});
    EXPECT_TRUE(waitUntil([&] { return dump.text().find("note 61, velocity 101") != std::string::npos; }, 20s))
        << dump.text();
}

// Two copies of one program have ports of equal names: the second is told
// apart by " #2" and keeps its names and reference while it exists.
TEST_F(AlsaGuest, IdenticalPortsAreToldApartAndKeepTheirNames) {
    auto named = [](const std::string& name) { return findByName(Kind::Destination, name); };
    Child first({"aseqdump"}, "/tmp/aseqdump-1.txt");
    ASSERT_TRUE(waitUntil([&] { return named("aseqdump") != 0; }, 30s));
    Child second({"aseqdump"}, "/tmp/aseqdump-2.txt");
    ASSERT_TRUE(waitUntil([&] { return named("aseqdump #2") != 0; }, 30s));
    MIDIEndpointRef secondRef = named("aseqdump #2");
    EXPECT_EQ(stringProperty(secondRef, kMIDIPropertyDisplayName), "aseqdump #2");
    EXPECT_NE(named("aseqdump"), secondRef);

    first.stop();
    EXPECT_EQ(named("aseqdump"), 0u);
    EXPECT_EQ(named("aseqdump #2"), secondRef);

    // A newcomer takes the free name, the other keeps its own.
    Child third({"aseqdump"}, "/tmp/aseqdump-3.txt");
    ASSERT_TRUE(waitUntil([&] { return named("aseqdump") != 0; }, 30s));
    EXPECT_EQ(named("aseqdump #2"), secondRef);
    EXPECT_EQ(named("aseqdump #3"), 0u);
}

// aseqdump reads its input slowly (it prints every byte in hex): the sender
// has to wait for room in its pool, or the sequencer would drop chunks.
TEST_F(AlsaGuest, LongSysExToASlowReaderArrivesWhole) {
    Child dump({"aseqdump"}, "/tmp/aseqdump-sysex.txt");
    ASSERT_GT(dump.pid, 0);
    MIDIEndpointRef destination = 0;
    ASSERT_TRUE(waitUntil([&] { return (destination = findByModel(Kind::Destination, "aseqdump")) != 0; }, 30s));
    std::vector<Byte> sysex(200000);
    sysex.front() = 0xF0;
    for (size_t i = 1; i + 1 < sysex.size(); ++i) sysex[i] = Byte(i % 100);
    sysex.back() = 0xF7;
    sendBytes(output_, destination, sysex);
    sendBytes(output_, destination, {0x90, 0x3C, 0x64});  // marks the end
    waitUntil([&] { return dump.text().find("velocity 100") != std::string::npos; }, 120s);
    dump.stop();
    std::string text = dump.text();

    // Each line of a SysEx chunk: "System exclusive" and its bytes in hex.
    std::vector<Byte> got;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("System exclusive");
        if (at == std::string::npos) continue;
        std::istringstream hex(line.substr(at + std::strlen("System exclusive")));
        for (std::string byte; hex >> byte;) got.push_back(Byte(std::stoul(byte, nullptr, 16)));
    }
    EXPECT_EQ(text.find("rror"), std::string::npos) << text.substr(0, 2000);
    ASSERT_EQ(got.size(), sysex.size()) << text.substr(0, 600);
    EXPECT_TRUE(got == sysex);
}

TEST_F(AlsaGuest, AmidiReceivesAndSendsThroughVirmidi) {
    // Layer to amidi: the virmidi port passes what it receives to its raw MIDI device.
    MIDIEndpointRef virmidiIn = required(Kind::Destination, "VirMIDI 0-0");
    Child reader({"amidi", "-p", "hw:0,0", "-d"}, "/tmp/amidi.txt");
    ASSERT_GT(reader.pid, 0);
    // Until amidi has opened the device, what the port receives goes nowhere:
    // send again until it shows.
    bool seen = waitUntil(
        [&] {
            sendBytes(output_, virmidiIn, {0x92, 0x40, 0x7F});
            std::this_thread::sleep_for(200ms);
            return reader.text().find("92407F") != std::string::npos;  // its format: a message's bytes run together
        },
        30s);
    reader.stop(SIGINT);  // its way to end a dump, output flushed
    EXPECT_TRUE(seen) << reader.text();

    // amidi to the layer: bytes written to the raw MIDI device come out of the virmidi port.
    ASSERT_EQ(MIDIPortConnectSource(input_, required(Kind::Source, "VirMIDI 0-1"), nullptr), noErr);
    Child writer({"amidi", "-p", "hw:0,1", "-S", "93 41 22 F0 01 02 03 F7 83 41 00"}, "/tmp/amidi-send.txt");
    EXPECT_EQ(writer.wait(30s), 0) << writer.text();
    const std::vector<Byte> expected = {0x93, 0x41, 0x22, 0xF0, 0x01, 0x02, 0x03, 0xF7, 0x83, 0x41, 0x00};
    ASSERT_TRUE(waitUntil([&] { return received_.size() >= expected.size(); }, 20s));
    EXPECT_EQ(received_.copy(), expected);
}

// A card's port drops what does not fit in its raw MIDI buffer (4 KB): a
// SysEx longer than that has to go out at the speed of a MIDI cable.
TEST_F(AlsaGuest, SysExLongerThanADriversBufferReachesAmidiWhole) {
    std::vector<Byte> sysex(8000);
    sysex.front() = 0xF0;
    for (size_t i = 1; i + 1 < sysex.size(); ++i) sysex[i] = Byte((i * 13) & 0x7F);
    sysex.back() = 0xF7;
    MIDIEndpointRef virmidiIn = required(Kind::Destination, "VirMIDI 0-1");
    const std::string file = "/tmp/amidi-sysex.bin";
    Child reader({"amidi", "-p", "hw:0,1", "-r", file}, "/tmp/amidi-sysex.txt");
    ASSERT_GT(reader.pid, 0);
    // A short note first, until amidi shows that it has the device open.
    auto fileSize = [&] {
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        return in ? size_t(in.tellg()) : size_t(0);
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            sendBytes(output_, virmidiIn, {0xFE});  // active sensing: amidi leaves it out of the file
            sendBytes(output_, virmidiIn, {0xF0, 0x7D, 0xF7});
            std::this_thread::sleep_for(200ms);
            return fileSize() >= 3;
        },
        30s));
    size_t before = fileSize();
    auto started = std::chrono::steady_clock::now();
    sendBytes(output_, virmidiIn, sysex);
    waitUntil([&] { return fileSize() >= before + sysex.size(); }, 60s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    reader.stop(SIGINT);

    std::ifstream in(file, std::ios::binary);
    std::vector<Byte> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%zu bytes through the driver in %.1f s\n", got.size() - std::min(got.size(), before), seconds);
    ASSERT_EQ(got.size(), before + sysex.size()) << reader.text();
    EXPECT_TRUE(std::equal(sysex.begin(), sysex.end(), got.begin() + long(before)));
}

TEST_F(AlsaGuest, OneMegabyteSysExMakesTheRoundTripThroughMidiThroughIntact) {
    std::vector<Byte> sysex(1 << 20);
    sysex.front() = 0xF0;
    for (size_t i = 1; i + 1 < sysex.size(); ++i) sysex[i] = Byte((i * 7 + i / 251) & 0x7F);
    sysex.back() = 0xF7;
    ASSERT_EQ(MIDIPortConnectSource(input_, required(Kind::Source, "Midi Through Port-0"), nullptr), noErr);

    auto started = std::chrono::steady_clock::now();
    sendBytes(output_, required(Kind::Destination, "Midi Through Port-0"), sysex);
    bool complete = waitUntil([&] { return received_.size() >= sysex.size(); }, 120s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<Byte> got = received_.copy();
    std::printf("%zu of %zu bytes in %zu lists, %.1f s\n", got.size(), sysex.size(), received_.lists, seconds);
    ASSERT_TRUE(complete);
    ASSERT_EQ(got.size(), sysex.size());
    auto mismatch = std::mismatch(got.begin(), got.end(), sysex.begin());
    EXPECT_TRUE(mismatch.first == got.end()) << "first difference at byte " << (mismatch.first - got.begin());
    EXPECT_GT(received_.lists, 1u) << "the sequencer delivers SysEx in chunks";
}

// ---- virtual endpoints, as other programs see them ----

// The sequencer address "client:port" in a virtual endpoint's published
// names ("ALSA port tessmidi:Java Out (128:1)"), or empty.
std::string alsaAddressOf(MIDIEndpointRef endpoint) {
    std::istringstream lines(stringProperty(endpoint, kMIDIPropertyPublishedNames));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ALSA port ", 0) != 0) continue;
        size_t open = line.rfind('('), close = line.rfind(')');
        if (open != std::string::npos && close > open) return line.substr(open + 1, close - open - 1);
    }
    return std::string();
}

// A virtual source, or a virtual destination whose input goes to `received`.
struct VirtualEndpoint {
    MIDIEndpointRef ref = 0;
    VirtualEndpoint(MIDIClientRef client, const char* name, Received* received = nullptr) {
        CFStringRef cfName = cfString(name);
        OSStatus status = received != nullptr ? MIDIDestinationCreate(client, cfName, readProc, received, &ref)
                                              : MIDISourceCreate(client, cfName, &ref);
        EXPECT_EQ(status, noErr);
        CFRelease(cfName);
    }
    ~VirtualEndpoint() {
        if (ref != 0) MIDIEndpointDispose(ref);
    }
};

TEST_F(AlsaGuest, AseqdumpReadsWhatAVirtualSourceSendsAndThePortGoesWithIt) {
    VirtualEndpoint source(client_, "Java Out");
    std::string published = stringProperty(source.ref, kMIDIPropertyPublishedNames);
    std::string address = alsaAddressOf(source.ref);
    std::printf("published as: %s\n", published.c_str());
    ASSERT_FALSE(address.empty()) << published;
    EXPECT_NE(published.find("ALSA port tessmidi:Java Out ("), std::string::npos) << published;
    EXPECT_EQ(portsNamed("Java Out"), 1);
    // Listed once among our sources: as our virtual source, not again as an ALSA port.
    EXPECT_EQ(findByName(Kind::Source, "Java Out"), source.ref);

    Child dump({"aseqdump", "-p", address}, "/tmp/aseqdump-virtual.txt");
    ASSERT_GT(dump.pid, 0);
    auto push = [&](const std::vector<Byte>& bytes) {
        std::vector<Byte> storage(bytes.size() + 64);
        auto* list = reinterpret_cast<MIDIPacketList*>(storage.data());
        MIDIPacketListAdd(list, ByteCount(storage.size()), MIDIPacketListInit(list), 0, ByteCount(bytes.size()),
                          bytes.data());
        return MIDIReceived(source.ref, list);
    };
    // Until aseqdump has subscribed, what the port sends goes nowhere: send until it shows.
    bool seen = waitUntil(
        [&] {
            EXPECT_EQ(push({0x90, 0x3C, 0x64}), noErr);
            std::this_thread::sleep_for(100ms);
            return dump.text().find("note 60, velocity 100") != std::string::npos;
        },
        30s);
    ASSERT_TRUE(seen) << dump.text();

    // A SysEx longer than the reader's pool, in pieces as the Java side pushes them: paced to
    // what aseqdump reads, so it arrives whole, and in order with what follows.
    std::vector<Byte> sysex(50000);
    sysex.front() = 0xF0;
    for (size_t i = 1; i + 1 < sysex.size(); ++i) sysex[i] = Byte((i * 11) & 0x7F);
    sysex.back() = 0xF7;
    for (size_t at = 0; at < sysex.size(); at += 33000)
        ASSERT_EQ(
            push(std::vector<Byte>(sysex.begin() + long(at), sysex.begin() + long(std::min(sysex.size(), at + 33000)))),
            noErr);
    ASSERT_EQ(push({0xB2, 0x07, 0x51}), noErr);
    waitUntil([&] { return dump.text().find("controller 7, value 81") != std::string::npos; }, 60s);
    dump.stop();
    std::vector<Byte> got;
    std::istringstream lines(dump.text());
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("System exclusive");
        if (at == std::string::npos) continue;
        std::istringstream hex(line.substr(at + std::strlen("System exclusive")));
        for (std::string byte; hex >> byte;) got.push_back(Byte(std::stoul(byte, nullptr, 16)));
    }
    EXPECT_NE(dump.text().find("Control change          2, controller 7, value 81"), std::string::npos);
    ASSERT_EQ(got.size(), sysex.size());
    EXPECT_TRUE(got == sysex);

    ASSERT_EQ(MIDIEndpointDispose(source.ref), noErr);
    source.ref = 0;
    EXPECT_EQ(portsNamed("Java Out"), 0) << "the port goes with the endpoint";
    EXPECT_EQ(findByName(Kind::Source, "Java Out"), 0u);
}

// Others connect to a virtual destination themselves: here aconnect, from a
// virmidi port that amidi writes to.
TEST_F(AlsaGuest, AVirtualDestinationReceivesWhatAconnectRoutesToIt) {
    Received received;
    VirtualEndpoint destination(client_, "Java In", &received);
    std::string address = alsaAddressOf(destination.ref);
    ASSERT_FALSE(address.empty()) << stringProperty(destination.ref, kMIDIPropertyPublishedNames);

    Child connect({"aconnect", "Virtual Raw MIDI 0-1:0", address}, "/tmp/aconnect-virtual.txt");
    ASSERT_EQ(connect.wait(30s), 0) << connect.text();
    Child writer({"amidi", "-p", "hw:0,1", "-S", "94 42 23 F0 7D 01 02 F7 84 42 00"}, "/tmp/amidi-virtual.txt");
    EXPECT_EQ(writer.wait(30s), 0) << writer.text();
    const std::vector<Byte> expected = {0x94, 0x42, 0x23, 0xF0, 0x7D, 0x01, 0x02, 0xF7, 0x84, 0x42, 0x00};
    ASSERT_TRUE(waitUntil([&] { return received.size() >= expected.size(); }, 20s));
    EXPECT_EQ(received.copy(), expected);

    // Gone with its endpoint; nothing reaches the callback afterwards.
    ASSERT_EQ(MIDIEndpointDispose(destination.ref), noErr);
    destination.ref = 0;
    EXPECT_EQ(portsNamed("Java In"), 0);
}

TEST_F(AlsaGuest, EveryNoteThatAplaymidiPlaysIntoAVirtualDestinationArrivesInOrder) {
    NotesByChannel expected = notesOfFile(midiFile());
    Received received;
    VirtualEndpoint destination(client_, "Java In", &received);
    std::string address = alsaAddressOf(destination.ref);
    ASSERT_FALSE(address.empty());

    Child player({"aplaymidi", "-p", address, midiFile()}, "/tmp/aplaymidi-virtual.txt");
    ASSERT_GT(player.pid, 0);
    EXPECT_EQ(player.wait(240s), 0) << player.text();
    waitUntil([&] { return noteCount(notesOfStream(received.copy())) >= noteCount(expected); }, 30s);
    NotesByChannel got = notesOfStream(received.copy());
    ASSERT_EQ(noteCount(got), noteCount(expected));
    for (const auto& channel : expected)
        ASSERT_TRUE(got[channel.first] == channel.second) << "channel " << channel.first;
    std::printf("%zu note events through the virtual destination, in order\n", noteCount(got));
}

// ---- notifications ----

struct Notifications {
    std::mutex mutex;
    std::vector<std::pair<MIDINotificationMessageID, MIDIEndpointRef>> messages;
    std::vector<std::chrono::steady_clock::time_point> times;
    bool listedWhenAdded = true;

    static void proc(const MIDINotification* message, void* refCon) {
        auto* self = static_cast<Notifications*>(refCon);
        MIDIEndpointRef child = 0;
        if (message->messageID == kMIDIMsgObjectAdded || message->messageID == kMIDIMsgObjectRemoved) {
            child = reinterpret_cast<const MIDIObjectAddRemoveNotification*>(message)->child;
        }
        // By the time of the message the lists show the change.
        bool listed = false;
        if (message->messageID == kMIDIMsgObjectAdded) {
            for (MIDIEndpointRef endpoint : endpoints(Kind::Destination)) listed = listed || endpoint == child;
            for (MIDIEndpointRef endpoint : endpoints(Kind::Source)) listed = listed || endpoint == child;
        }
        std::lock_guard<std::mutex> lock(self->mutex);
        if (message->messageID == kMIDIMsgObjectAdded && !listed) self->listedWhenAdded = false;
        self->messages.emplace_back(message->messageID, child);
        self->times.push_back(std::chrono::steady_clock::now());
    }

    // When the first message of that kind about an endpoint whose model is `model` came.
    bool find(MIDINotificationMessageID id, const std::string& model, MIDIEndpointRef* endpoint,
              std::chrono::steady_clock::time_point* when) {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < messages.size(); ++i) {
            if (messages[i].first != id) continue;
            MIDIEndpointRef child = messages[i].second;
            if (id == kMIDIMsgObjectRemoved ? child != *endpoint : stringProperty(child, kMIDIPropertyModel) != model)
                continue;
            *endpoint = child;
            *when = times[i];
            return true;
        }
        return false;
    }
};

// A client with a notify proc, disposed of (so that its proc runs no more)
// before what the proc writes to goes.
struct WatchingClient {
    Notifications heard;
    MIDIClientRef ref = 0;
    WatchingClient() {
        CFStringRef name = cfString("watcher");
        NClientRunLoop::clientCreate(name, Notifications::proc, &heard, &ref);
        CFRelease(name);
    }
    ~WatchingClient() { MIDIClientDispose(ref); }
};

TEST_F(AlsaGuest, ANotifyProcHearsAProgramsPortComeAndGo) {
    WatchingClient watcher;
    ASSERT_NE(watcher.ref, 0u);
    Notifications& heard = watcher.heard;

    MIDIEndpointRef endpoint = 0;
    std::chrono::steady_clock::time_point when;
    auto started = std::chrono::steady_clock::now();
    auto dump = std::make_unique<Child>(std::vector<std::string>{"aseqdump"}, "/tmp/aseqdump-watched.txt");
    ASSERT_TRUE(waitUntil([&] { return heard.find(kMIDIMsgObjectAdded, "aseqdump", &endpoint, &when); }, 30s));
    std::printf("aseqdump's port announced %.1f ms after it was started\n",
                std::chrono::duration<double, std::milli>(when - started).count());
    EXPECT_TRUE(heard.listedWhenAdded);

    auto stopped = std::chrono::steady_clock::now();
    dump.reset();
    ASSERT_TRUE(waitUntil([&] { return heard.find(kMIDIMsgObjectRemoved, "", &endpoint, &when); }, 30s));
    std::printf("and its removal %.1f ms after it was stopped\n",
                std::chrono::duration<double, std::milli>(when - stopped).count());
    EXPECT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(heard.mutex);
            return heard.messages.back().first == kMIDIMsgSetupChanged;
        },
        5s))
        << "each round ends with SetupChanged";
}

}  // namespace

// What a virtual source pushes for later waits in our queue and leaves its
// port at its time; what still waits when the port closes goes nowhere (the
// sequencer drops it with the port), and one line says how much.
TEST_F(AlsaGuest, AVirtualSourcePlaysANoteForLaterAtItsTimeAndItsCloseSaysWhatStillWaited) {
    std::vector<std::string> said;
    std::mutex saidMutex;
    struct Said {
        std::vector<std::string>* lines;
        std::mutex* mutex;
    } context{&said, &saidMutex};
    midiplatform::setDiagnosticSink(
        [](midiplatform::Severity, const char* line, void* context) {
            auto* into = static_cast<Said*>(context);
            std::lock_guard<std::mutex> lock(*into->mutex);
            into->lines->push_back(line);
        },
        &context);
    StampRecorder recorder;
    MIDIPortRef stamps = 0;
    CFStringRef name = cfString("virtual stamps");
    ASSERT_EQ(MIDIInputPortCreate(client_, name, &StampRecorder::readProc, &recorder, &stamps), noErr);
    CFRelease(name);
    ASSERT_EQ(MIDIPortConnectSource(stamps, required(Kind::Source, "Midi Through Port-0"), nullptr), noErr);
    auto source = std::make_unique<VirtualEndpoint>(client_, "Timed Out");
    std::string address = alsaAddressOf(source->ref);
    ASSERT_FALSE(address.empty());
    Child connect({"aconnect", address, "Midi Through:0"}, "/tmp/aconnect-timed.txt");
    ASSERT_EQ(connect.wait(30s), 0) << connect.text();
    auto push = [&](Byte note, MIDITimeStamp time) {
        Byte bytes[64];
        MIDIPacketList* list = reinterpret_cast<MIDIPacketList*>(bytes);
        const Byte data[3] = {0x90, note, 0x40};
        MIDIPacketListAdd(list, sizeof bytes, MIDIPacketListInit(list), time, 3, data);
        EXPECT_EQ(MIDIReceived(source->ref, list), noErr);
    };
    push(1, 0);
    ASSERT_TRUE(waitUntil([&] { return recorder.copy().size() >= 1; }, 20s));
    expectLaterNoteAtItsTime(recorder, 1, push, "from a virtual source");

    push(4, mach_absolute_time() + 300 * kMillisecond);
    push(5, mach_absolute_time() + 400 * kMillisecond);
    source.reset();
    std::this_thread::sleep_for(700ms);
    midiplatform::setDiagnosticSink(nullptr, nullptr);
    EXPECT_EQ(recorder.copy().size(), 3u) << "nothing came after the port closed";
    std::lock_guard<std::mutex> lock(saidMutex);
    long told = std::count_if(said.begin(), said.end(), [](const std::string& line) {
        return line.find(
                   "tessmidi alsa: 2 MIDI events sent for a later time were not sent: their ALSA port closed "
                   "first") == 0;
    });
    std::string all;
    for (const std::string& line : said) all += line;
    EXPECT_EQ(told, 1) << all;
    MIDIPortDispose(stamps);
}

// A program that exits with events scheduled on our queue: run as a child
// of the test below, which sets ALSA_GUEST_EXIT_CHILD to how far ahead (in
// milliseconds) it sends three notes to Midi Through, and how long it then
// waits before it exits.
TEST(AlsaGuestExit, DISABLED_SendsForLaterAndExits) {
    const char* plan = std::getenv("ALSA_GUEST_EXIT_CHILD");
    ASSERT_NE(plan, nullptr);
    int aheadMillis = 0, waitMillis = 0;
    ASSERT_EQ(std::sscanf(plan, "%d %d", &aheadMillis, &waitMillis), 2);
    MIDIClientRef client = 0;
    CFStringRef name = cfString("exiting");
    ASSERT_EQ(NClientRunLoop::clientCreate(name, nullptr, nullptr, &client), noErr);
    CFRelease(name);
    MIDIPortRef output = 0;
    name = cfString("out");
    ASSERT_EQ(MIDIOutputPortCreate(client, name, &output), noErr);
    CFRelease(name);
    MIDIEndpointRef through = findByName(Kind::Destination, "Midi Through Port-0");
    ASSERT_NE(through, 0u);
    MIDITimeStamp due = mach_absolute_time() + MIDITimeStamp(aheadMillis) * kMillisecond;
    for (Byte note = 10; note < 13; ++note) sendAt(output, through, note, due + note * kMillisecond);
    sendAt(output, through, 20, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMillis));
    std::fflush(stdout);
    std::exit(0);
}

// What waits in our queue when the program exits goes nowhere (the sequencer
// drops it with our client), and one line at exit says how many; a program
// whose events have all gone says nothing.
TEST_F(AlsaGuest, AnExitWithEventsStillScheduledSaysHowManyWereNotSent) {
    struct Case {
        const char* plan;  // milliseconds ahead, milliseconds waited before the exit
        size_t arriving;   // notes that reach Midi Through
        const char* said;  // the line at exit, or null for none
    };
    const Case cases[] = {
        // Far enough ahead that even a slow exit (under a sanitizer) ends before the notes' time.
        {"4000 100", 1,
         "tessmidi alsa: 3 MIDI events sent for a later time were not sent: the program exited before "
         "their time"},
        {"50 300", 4, nullptr},
    };
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        StampRecorder recorder;
        MIDIPortRef stamps = 0;
        CFStringRef name = cfString("exit stamps");
        ASSERT_EQ(MIDIInputPortCreate(client_, name, &StampRecorder::readProc, &recorder, &stamps), noErr);
        CFRelease(name);
        ASSERT_EQ(MIDIPortConnectSource(stamps, required(Kind::Source, "Midi Through Port-0"), nullptr), noErr);
        int aheadMillis = 0;
        ASSERT_EQ(std::sscanf(c.plan, "%d", &aheadMillis), 1);
        auto started = std::chrono::steady_clock::now();
        setenv("ALSA_GUEST_EXIT_CHILD", c.plan, 1);
        Child child({self, "--gtest_also_run_disabled_tests", "--gtest_filter=AlsaGuestExit.*"}, "/tmp/exit-child.txt");
        unsetenv("ALSA_GUEST_EXIT_CHILD");
        ASSERT_GT(child.pid, 0);
        ASSERT_EQ(child.wait(60s), 0) << child.text();
        // Long enough for the notes for later to have come, had they been sent.
        std::this_thread::sleep_until(started + std::chrono::milliseconds(aheadMillis) + 1500ms);
        EXPECT_EQ(recorder.copy().size(), c.arriving) << child.text();
        std::string text = child.text();
        size_t told = 0;
        for (size_t at = text.find("MIDI events sent for a later time"); at != std::string::npos;
             at = text.find("MIDI events sent for a later time", at + 1))
            ++told;
        if (c.said != nullptr) {
            EXPECT_NE(text.find(c.said), std::string::npos) << text;
            EXPECT_EQ(told, 1u) << text;
        } else {
            EXPECT_EQ(told, 0u) << text;
        }
        MIDIPortDispose(stamps);
    }
}
