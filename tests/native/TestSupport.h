// Helpers shared by the native suites: building and reading packet lists,
// waiting for a condition, collecting what a read callback receives, and
// finding the built-in bus.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include "../support/SharedSupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Bytes = std::vector<Byte>;

// Generous, so that a loaded machine never fails a test by slowness; a
// wait only ever ends early when its condition holds.
constexpr std::chrono::seconds kPatience{20};

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience) {
    return pollUntil(condition, limit, std::chrono::microseconds(200));
}

// A packet list in a heap buffer of a given size, filled with
// MIDIPacketListAdd.
class PacketListBuilder {
public:
    explicit PacketListBuilder(size_t capacity = 1024) : bytes_(capacity) { current_ = MIDIPacketListInit(list()); }

    // False when the packet did not fit; the list is then unchanged.
    bool add(const Bytes& data, MIDITimeStamp time = 0) {
        MIDIPacket* added = MIDIPacketListAdd(list(), static_cast<ByteCount>(bytes_.size()), current_, time,
                                              static_cast<ByteCount>(data.size()), data.data());
        if (added == nullptr) return false;
        current_ = added;
        return true;
    }

    MIDIPacketList* list() { return reinterpret_cast<MIDIPacketList*>(bytes_.data()); }
    Byte* raw() { return bytes_.data(); }

private:
    Bytes bytes_;
    MIDIPacket* current_;
};

struct Packet {
    MIDITimeStamp time;
    Bytes data;
};

// Reads a list the way a receiver must: packet headers may sit at any
// address, so nothing is read through a misaligned field.
inline std::vector<Packet> packetsOf(const MIDIPacketList* list) {
    std::vector<Packet> packets;
    UInt32 count;
    std::memcpy(&count, list, sizeof count);
    const Byte* at = reinterpret_cast<const Byte*>(list) + kMIDIPacketListHeaderSize;
    for (UInt32 i = 0; i < count; i++) {
        Packet packet;
        UInt16 length;
        std::memcpy(&packet.time, at, sizeof packet.time);
        std::memcpy(&length, at + 8, sizeof length);
        packet.data.assign(at + kMIDIPacketHeaderSize, at + kMIDIPacketHeaderSize + length);
        packets.push_back(packet);
        at += kMIDIPacketHeaderSize + length;
    }
    return packets;
}

inline size_t listSizeOf(const MIDIPacketList* list) {
    size_t size = kMIDIPacketListHeaderSize;
    for (const Packet& packet : packetsOf(list)) size += kMIDIPacketHeaderSize + packet.data.size();
    return size;
}

inline Bytes dataOf(const std::vector<Packet>& packets) {
    Bytes data;
    for (const Packet& packet : packets) data.insert(data.end(), packet.data.begin(), packet.data.end());
    return data;
}

// What one read callback call received.
struct Delivery {
    std::vector<Packet> packets;
    size_t listSize;
    void* connRefCon;
    std::thread::id thread;
    Bytes data() const { return dataOf(packets); }
};

// A read callback target that keeps every delivery; pass the collector as
// the refCon and Collector::readProc as the callback.
class Collector {
public:
    static void readProc(const MIDIPacketList* list, void* refCon, void* connRefCon) {
        static_cast<Collector*>(refCon)->store(list, connRefCon);
    }

    std::vector<Delivery> deliveries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return deliveries_;
    }

    size_t deliveryCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return deliveries_.size();
    }

    size_t byteCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

    Bytes allData() {
        Bytes data;
        for (const Delivery& delivery : deliveries()) {
            Bytes more = delivery.data();
            data.insert(data.end(), more.begin(), more.end());
        }
        return data;
    }

    bool waitForBytes(size_t count) {
        return waitUntil([&] { return byteCount() >= count; });
    }

private:
    void store(const MIDIPacketList* list, void* connRefCon) {
        Delivery delivery{packetsOf(list), listSizeOf(list), connRefCon, std::this_thread::get_id()};
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_ += delivery.data().size();
        deliveries_.push_back(std::move(delivery));
    }

    std::mutex mutex_;
    std::vector<Delivery> deliveries_;
    size_t bytes_ = 0;
};

// A CFString that releases itself.
class CFText {
public:
    explicit CFText(const char* utf8)
        : ref_(CFStringCreateWithCString(kCFAllocatorDefault, utf8, kCFStringEncodingUTF8)) {}
    explicit CFText(const std::u16string& units)
        : ref_(CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(units.data()),
                                            static_cast<CFIndex>(units.size()))) {}
    ~CFText() {
        if (ref_ != nullptr) CFRelease(ref_);
    }
    CFText(const CFText&) = delete;
    CFText& operator=(const CFText&) = delete;
    CFStringRef get() const { return ref_; }

private:
    CFStringRef ref_;
};

inline std::u16string unitsOf(CFStringRef string) {
    std::u16string units(static_cast<size_t>(CFStringGetLength(string)), u'\0');
    if (!units.empty())
        CFStringGetCharacters(string, CFRangeMake(0, CFStringGetLength(string)), reinterpret_cast<UniChar*>(&units[0]));
    return units;
}

// The value of a string property, or false when the object has none.
inline bool stringProperty(MIDIObjectRef object, const char* key, std::u16string* value) {
    CFText cfKey(key);
    CFStringRef cfValue = nullptr;
    MIDIObjectGetStringProperty(object, cfKey.get(), &cfValue);
    if (cfValue == nullptr) return false;
    *value = unitsOf(cfValue);
    CFRelease(cfValue);
    return true;
}

inline std::u16string nameOf(MIDIObjectRef object) {
    std::u16string name;
    stringProperty(object, "name", &name);
    return name;
}

inline MIDIEndpointRef sourceNamed(const std::u16string& name) {
    for (ItemCount i = 0; i < MIDIGetNumberOfSources(); i++)
        if (nameOf(MIDIGetSource(i)) == name) return MIDIGetSource(i);
    return 0;
}

inline MIDIEndpointRef destinationNamed(const std::u16string& name) {
    for (ItemCount i = 0; i < MIDIGetNumberOfDestinations(); i++)
        if (nameOf(MIDIGetDestination(i)) == name) return MIDIGetDestination(i);
    return 0;
}

// Callbacks of a client (read or notify) that are inside, or start, once its
// dispose has returned: each would touch freed memory. Each call lasts a
// while, so that a dispose has something to wait for.
struct DisposeWatch {
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    std::atomic<bool> disposed{false};
    std::atomic<int> violations{0};

    static void readProc(const MIDIPacketList*, void* refCon, void*) { static_cast<DisposeWatch*>(refCon)->call(); }
    static void notifyProc(const MIDINotification*, void* refCon) { static_cast<DisposeWatch*>(refCon)->call(); }

    void call() {
        inside++;
        if (disposed) violations++;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (disposed) violations++;
        calls++;
        inside--;
    }
};

// A callback (read or notify) that disposes of its own client the first time.
struct SelfDispose {
    MIDIClientRef client = 0;
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};

    static void readProc(const MIDIPacketList*, void* refCon, void*) { static_cast<SelfDispose*>(refCon)->call(); }
    static void notifyProc(const MIDINotification*, void* refCon) { static_cast<SelfDispose*>(refCon)->call(); }

    void call() {
        if (calls++ == 0) {
            MIDIClientDispose(client);
            returned = true;
        }
    }
};

inline MIDIEndpointRef busSource() { return sourceNamed(u"Bus 1"); }
inline MIDIEndpointRef busDestination() { return destinationNamed(u"Bus 1"); }

}  // namespace testsupport
