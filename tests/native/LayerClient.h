// A client of the layer with one output port, and numbered messages, for the
// layer's tests.
#pragma once

#include "TestSupport.h"

#include <CoreMIDI/CoreMIDI.h>

#include <gtest/gtest.h>

namespace testsupport {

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

// A note-on of `size` bytes that carries the number k.
inline Bytes numbered(int k, size_t size) {
    Bytes data(size, static_cast<Byte>(k & 0x7F));
    data[0] = 0x90;
    if (size > 1) data[1] = static_cast<Byte>(k & 0x7F);
    if (size > 2) data[2] = static_cast<Byte>((k >> 7) & 0x7F);
    return data;
}

}  // namespace testsupport
