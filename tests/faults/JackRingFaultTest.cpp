// The JACK backend's input ring, full for one cycle (a failure injected in
// the test build), against a real JACK server: our output port wired back
// into our input port, so that what we send is what the ring carries. The
// cycle that found no room is lost, and the read callback's queue shows the
// gap with the mark of lost input, exactly where it lies.
#include "../support/InputQueues.h"
#include "FaultPlan.h"
#include "JackTestSupport.h"
#include "NClientRunLoop.h"
#include "NMidiBuffer.h"
#include "XMMidiTransmitter.h"

#include <CoreMIDI/CoreMIDI.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

using namespace jacktest;
using midiplatform::FaultSite;
using testsupport::collect;
namespace faults = midiplatform::faults;

namespace {

const int kIndex = 21;

TEST(JackRingFault, ACycleThatTheFullRingLostIsMarkedBeforeTheNextOne) {
    JackServer::instance().start();
    faults::reset();
    // A source that stays quiet for our input port, a destination for our
    // output port, both there before the layer joins; then our output wired
    // into our input.
    auto quiet = startJackClient({"jack_midiseq", "Quiet", "172800000", "172799000", "60", "10"}, "Quiet:out");
    auto sine = startJackClient({"jack_midisine"}, "midisine:midi_in");
    MIDIClientRef client = 0;
    CFStringRef name = cfString("ring test");
    // Made as the library makes its clients, on its run-loop thread.
    ASSERT_EQ(NClientRunLoop::clientCreate(name, nullptr, nullptr, &client), noErr);
    MIDIPortRef in = 0, out = 0;
    void* refCon = reinterpret_cast<void*>(static_cast<intptr_t>(kIndex));
    ASSERT_EQ(MIDIInputPortCreate(client, name, MyReadProc, refCon, &in), noErr);
    ASSERT_EQ(MIDIOutputPortCreate(client, name, &out), noErr);
    CFRelease(name);
    ASSERT_TRUE(waitUntil([] { return findSource("Quiet:out") != 0 && findDestination("midisine:midi_in") != 0; }))
        << jackPorts();
    ASSERT_EQ(MIDIPortConnectSource(in, findSource("Quiet:out"), nullptr), noErr);
    MIDIEndpointRef destination = findDestination("midisine:midi_in");
    sendMessage(out, destination, {0xFE});  // opens the layer's JACK output port
    ASSERT_EQ(run({"jack_connect", "ring test out:~out_1", "ring test:~in_1"}), 0) << jackPorts({"-c"});
    bool looped = false;
    for (int attempt = 0; attempt < 30 && !looped; ++attempt) {
        sendMessage(out, destination, {0xFE});
        looped = !collect(kIndex, 1, std::chrono::seconds(1)).empty();
    }
    ASSERT_TRUE(looped) << jackPorts({"-c"});
    while (!collect(kIndex, 1, std::chrono::milliseconds(300)).empty()) {
        // stray probes
    }

    sendMessage(out, destination, {0xF0, 0x7D, 0x01});
    EXPECT_EQ(collect(kIndex, 1), (std::vector<std::vector<Byte>>{{0xF0, 0x7D, 0x01}}));
    faults::failNext(FaultSite::Ring, 1);
    sendMessage(out, destination, {0x02, 0x03});
    ASSERT_TRUE(waitUntil([] { return faults::injected(FaultSite::Ring) == 1; }));
    sendMessage(out, destination, {0x04, 0xF7});
    EXPECT_EQ(collect(kIndex, 2), (std::vector<std::vector<Byte>>{{}, {0x04, 0xF7}}));
    // One mark for one gap.
    sendMessage(out, destination, {0x90, 0x3C, 0x40});
    EXPECT_EQ(collect(kIndex, 1), (std::vector<std::vector<Byte>>{{0x90, 0x3C, 0x40}}));
    EXPECT_TRUE(collect(kIndex, 1, std::chrono::milliseconds(50)).empty());

    MIDIClientDispose(client);
}

}  // namespace
