// References stay unique however many objects a process makes: a new
// object never takes the reference of one that is alive, or was.
#include "PlatformDiagnostics.h"

#include <CoreMIDI/CoreMIDI.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

TEST(References, NeverReusedAcrossManyCreations) {
    CFStringRef name = CFStringCreateWithCString(nullptr, "client", kCFStringEncodingUTF8);
    MIDIClientRef client = 0;
    ASSERT_EQ(MIDIClientCreate(name, nullptr, nullptr, &client), noErr);
    std::set<MIDIObjectRef> seen = {client};
    // Enough objects to pass every power of two up to 2^14 in the counter.
    for (int i = 0; i < 20000; i++) {
        MIDIPortRef port = 0;
        ASSERT_EQ(MIDIOutputPortCreate(client, name, &port), noErr);
        ASSERT_TRUE(seen.insert(port).second) << "reference " << port << " handed out twice, at port " << i;
        ASSERT_EQ(MIDIPortDispose(port), noErr);
    }
    // The client is still itself.
    CFStringRef value = nullptr;
    ASSERT_EQ(MIDIObjectGetStringProperty(client, kMIDIPropertyName, &value), noErr);
    EXPECT_EQ(CFStringCompare(value, name, 0), kCFCompareEqualTo);
    CFRelease(value);
    EXPECT_EQ(MIDIClientDispose(client), noErr);
    CFRelease(name);
}

}  // namespace
