// The ALSA backend on a machine where it cannot run (no sequencer device, or
// no libasound): it steps aside and the layer works as before. What it does
// with a sequencer is tested in a guest (tests/alsa-vm). Also here: the names
// it gives to ports, which need no sequencer.
#include "../support/SharedSupport.h"
#include "Backend.h"
#include "Layer.h"
#include "alsa/AlsaNames.h"

#include <CoreMIDI/CoreMIDI.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using midiplatform::Layer;
using midiplatform::Properties;

// Only the device node's existence is checked (F_OK), not whether it may be opened, so a sequencer
// that this user cannot open still counts as present and the tests that need its absence are
// skipped.
bool sequencerPresent() { return access("/dev/snd/seq", F_OK) == 0; }

std::u16string property(MIDIObjectRef object, CFStringRef key) {
    CFStringRef value = nullptr;
    if (MIDIObjectGetStringProperty(object, key, &value) != noErr || value == nullptr) return u"<none>";
    std::u16string units(size_t(CFStringGetLength(value)), u'\0');
    CFStringGetCharacters(value, CFRangeMake(0, CFIndex(units.size())), reinterpret_cast<UniChar*>(&units[0]));
    CFRelease(value);
    return units;
}

// What the process writes to standard error meanwhile.
class StderrCapture {
public:
    // Descriptor 2 itself is redirected, not just the stdio stream, so that text written by C
    // libraries straight to the descriptor is caught too. The duplicate in saved_ is the way back.
    // The flush comes before dup2, so that text buffered earlier still goes to the real standard
    // error.
    StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) {
        std::fflush(stderr);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    // Puts standard error back before reading, so capture ends with the first call. The file
    // offset stands at the end of what was written, hence the rewind. Later calls return the same
    // text.
    std::string text() {
        restore();
        std::string all;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) all += char(c);
        return all;
    }

private:
    // Runs from both text() and the destructor; saved_ = -1 marks it as done, so the second call
    // does nothing. The flush must come before dup2, or buffered text would land on the real
    // standard error instead of in the file.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_;
};

// Each way of stepping aside is one line that says why and what to do, and
// nothing of libasound's own.
TEST(AlsaBackendAbsent, StepsAsideWithOneLineThatSaysWhyWhenItsLibraryIsMissing) {
    StderrCapture errors;
    auto backend = midiplatform::makeAlsaBackend("libasound-that-is-not-there.so.2");
    EXPECT_FALSE(backend->start(Layer::instance()));
    std::string text = errors.text();
    EXPECT_EQ(text.rfind("tessmidi alsa: no ALSA sequencer ports: ", 0), 0u) << text;
    EXPECT_NE(text.find("libasound-that-is-not-there.so.2"), std::string::npos) << text;
    EXPECT_NE(text.find("install libasound2"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

TEST(AlsaBackendAbsent, StepsAsideWithOneLineThatSaysWhyWithoutASequencerDevice) {
    if (sequencerPresent()) GTEST_SKIP() << "this machine has a sequencer";
    StderrCapture errors;
    auto backend = midiplatform::makeAlsaBackend();
    EXPECT_FALSE(backend->start(Layer::instance()));
    EXPECT_EQ(errors.text(),
              "tessmidi alsa: no ALSA sequencer ports: there is no /dev/snd/seq (load the kernel module snd-seq: "
              "sudo modprobe snd-seq)\n");
}

struct Collected {
    std::mutex mutex;
    std::vector<Byte> bytes;
};

// Appends the data bytes of all packets in the list, so packet boundaries are lost. Packets vary
// in length, so MIDIPacketNext has to step through them; indexing packet[i] would give wrong
// addresses.
void collect(const MIDIPacketList* list, void* refCon, void*) {
    auto* collected = static_cast<Collected*>(refCon);
    std::lock_guard<std::mutex> lock(collected->mutex);
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet))
        collected->bytes.insert(collected->bytes.end(), packet->data, packet->data + packet->length);
}

TEST(AlsaBackendAbsent, TheLayerListsOnlyTheBusAndTheBusCarriesANote) {
    if (sequencerPresent()) GTEST_SKIP() << "this machine has a sequencer";
    for (ItemCount i = 0; i < MIDIGetNumberOfSources(); ++i)
        EXPECT_NE(property(MIDIGetSource(i), kMIDIPropertyManufacturer), u"ALSA");
    for (ItemCount i = 0; i < MIDIGetNumberOfDestinations(); ++i)
        EXPECT_NE(property(MIDIGetDestination(i), kMIDIPropertyManufacturer), u"ALSA");
    ASSERT_GE(MIDIGetNumberOfSources(), 1u);
    MIDIEndpointRef source = MIDIGetSource(0), destination = MIDIGetDestination(0);
    ASSERT_EQ(property(source, kMIDIPropertyName), u"Bus 1");

    MIDIClientRef client = 0;
    MIDIPortRef in = 0, out = 0;
    Collected collected;
    ASSERT_EQ(MIDIClientCreate(nullptr, nullptr, nullptr, &client), noErr);
    ASSERT_EQ(MIDIInputPortCreate(client, nullptr, collect, &collected, &in), noErr);
    ASSERT_EQ(MIDIOutputPortCreate(client, nullptr, &out), noErr);
    ASSERT_EQ(MIDIPortConnectSource(in, source, nullptr), noErr);
    alignas(MIDIPacketList) Byte storage[64];
    auto* list = reinterpret_cast<MIDIPacketList*>(storage);
    const Byte note[] = {0x90, 0x3C, 0x64};
    MIDIPacketListAdd(list, sizeof storage, MIDIPacketListInit(list), 0, sizeof note, note);
    ASSERT_EQ(MIDISend(out, destination, list), noErr);
    testsupport::pollUntil(
        [&] {
            std::lock_guard<std::mutex> lock(collected.mutex);
            return collected.bytes.size() >= sizeof note;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
    MIDIClientDispose(client);
    EXPECT_EQ(collected.bytes, std::vector<Byte>(note, note + sizeof note));
}

TEST(AlsaPortNames, NamesOfAPort) {
    // The first three fields are the input, the last three the expected properties. An ordinal of
    // 1 adds nothing; from 2 on, " #2" and so forth ends both the name and the display name, but
    // never the model, which is the client's name alone.
    struct Case {
        const char* client;
        const char* port;
        int ordinal;
        const char16_t* name;
        const char16_t* model;
        const char16_t* displayName;
    };
    const Case cases[] = {
        // A port named after its client shows its own name only.
        {"Midi Through", "Midi Through Port-0", 1, u"Midi Through Port-0", u"Midi Through", u"Midi Through Port-0"},
        {"aseqdump", "aseqdump", 1, u"aseqdump", u"aseqdump", u"aseqdump"},
        // Otherwise the client says whose port it is.
        {"Virtual Raw MIDI 1-0", "VirMIDI 1-0", 1, u"VirMIDI 1-0", u"Virtual Raw MIDI 1-0",
         u"Virtual Raw MIDI 1-0: VirMIDI 1-0"},
        // The second of two identical devices.
        {"Keystation 49", "Keystation 49 MIDI 1", 2, u"Keystation 49 MIDI 1 #2", u"Keystation 49",
         u"Keystation 49 MIDI 1 #2"},
        {"FLUID Synth (812)", "Synth input port (812:0)", 3, u"Synth input port (812:0) #3", u"FLUID Synth (812)",
         u"FLUID Synth (812): Synth input port (812:0) #3"},
        // Names are UTF-8 in ALSA.
        {"Grün", "Ausgang", 1, u"Ausgang", u"Grün", u"Grün: Ausgang"},
        {"", "lonely", 1, u"lonely", u"", u"lonely"},
        {"Nameless ports", "", 1, u"", u"Nameless ports", u"Nameless ports"},
    };
    for (const Case& c : cases) {
        Properties properties = midiplatform::alsaPortProperties(c.client, c.port, c.ordinal);
        // Names the client and port in any failure below, since all cases share the same four
        // checks.
        SCOPED_TRACE(std::string(c.client) + " / " + c.port);
        EXPECT_EQ(properties[u"name"], c.name);
        EXPECT_EQ(properties[u"model"], c.model);
        EXPECT_EQ(properties[u"manufacturer"], u"ALSA");
        EXPECT_EQ(properties[u"displayName"], c.displayName);
    }
}

}  // namespace
