// The process exits while input still flows: the delivery thread keeps
// storing into the queues and other threads keep polling while exit()
// destroys the queues. Under the sanitizers a touch of a destroyed queue
// or region fails the child process.
#include "NMidiBuffer.h"
#include "TestSupport.h"
#include "XMMidiTransmitter.h"
#include "tessmidi_MMidiTransmitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace {

using namespace testsupport;

[[noreturn]] void flowThenExit(int millis) {
    MIDIClientRef client = 0;
    CFText name("exiting");
    MIDIClientCreate(name.get(), nullptr, nullptr, &client);
    for (intptr_t index = 0; index < 4; index++) {
        MIDIPortRef port = 0;
        MIDIInputPortCreate(client, name.get(), MyReadProc, reinterpret_cast<void*>(index), &port);
        MIDIPortConnectSource(port, busSource(), nullptr);
    }
    MIDIPortRef out = 0;
    MIDIOutputPortCreate(client, name.get(), &out);
    MIDIEndpointRef destination = busDestination();
    for (size_t size : {size_t{3}, size_t{3000}}) {
        std::thread([=] {
            PacketListBuilder list(size + 14);
            list.add(Bytes(size, 0x42));
            for (;;) MIDISend(out, destination, list.list());
        }).detach();
    }
    for (jint index = 0; index < 4; index++) {
        std::thread([=] {
            for (;;) Java_tessmidi_MMidiTransmitter_nGetMidiCount(nullptr, nullptr, index);
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
    std::exit(0);
}

TEST(ExitDeathTest, ProcessExitsCleanlyWhileInputFlows) {
    // Each child is a fresh process of this program, with a layer of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int millis : {0, 1, 5, 20}) {
        EXPECT_EXIT(flowThenExit(millis), ::testing::ExitedWithCode(0), "") << "after " << millis << " ms";
    }
}

}  // namespace
