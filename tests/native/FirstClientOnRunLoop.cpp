// Makes the process's first CoreMIDI client the way the library does, on the
// library's run-loop thread, before any test runs: notify procs then run on
// that loop, as they do in the JVM and on a Mac. A suite that hears
// notifications links this file; its name is the program's name (the layer
// names its JACK clients after the first client).
#include "NClientRunLoop.h"

#include <gtest/gtest.h>

#ifndef VELKOR_FIRST_CLIENT_NAME
#define VELKOR_FIRST_CLIENT_NAME "native tests"
#endif

namespace {

class FirstClientOnRunLoop : public ::testing::Environment {
public:
    void SetUp() override {
        CFStringRef name = CFStringCreateWithCString(nullptr, VELKOR_FIRST_CLIENT_NAME, kCFStringEncodingUTF8);
        MIDIClientRef client = 0;
        ASSERT_EQ(NClientRunLoop::clientCreate(name, nullptr, nullptr, &client), noErr);
        CFRelease(name);
        MIDIClientDispose(client);
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new FirstClientOnRunLoop);

}  // namespace
