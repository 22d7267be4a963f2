// The CoreMIDI functions, which are thin wrappers over the Layer. No C++
// exception leaves them, since their callers may be JNI code inside a JVM.
#include "Layer.h"
#include "PlatformDiagnostics.h"

#include <CoreMIDI/CoreMIDI.h>

#include <cstring>

using midiplatform::EndpointKind;
using midiplatform::Layer;

namespace {

// The status for any exception, whatever its type, so a caller cannot tell from it which failure
// occurred.
constexpr OSStatus kMemFullErr = -108;

// Runs the call at once, on the caller's thread, which is why the lambdas below may capture their
// arguments by reference. A status the layer returns passes through unchanged.
template <typename Call>
OSStatus guarded(Call call) {
    try {
        return call();
    } catch (...) {
        return kMemFullErr;
    }
}

}  // namespace

// The keys are built while static objects are initialized, so static initializers in other source
// files cannot count on them being set. Being immortal, they survive a client that releases them.
const CFStringRef kMIDIPropertyName = midiplatform::makeConstantString("name");
const CFStringRef kMIDIPropertyManufacturer = midiplatform::makeConstantString("manufacturer");
const CFStringRef kMIDIPropertyModel = midiplatform::makeConstantString("model");
const CFStringRef kMIDIPropertyDisplayName = midiplatform::makeConstantString("displayName");
const CFStringRef kMIDIPropertyPublishedNames = midiplatform::makeConstantString("tessmidiPublishedNames");

namespace midiplatform {
size_t liveObjectCount() { return Layer::instance().liveObjectCount(); }
}  // namespace midiplatform

// There is no status to return here, so a failure reads as no sources. The backends are refreshed
// before each count, so the number may differ from one call to the next.
ItemCount MIDIGetNumberOfSources() {
    try {
        return Layer::instance().endpointCount(EndpointKind::Source);
    } catch (...) {
        return 0;
    }
}

ItemCount MIDIGetNumberOfDestinations() {
    try {
        return Layer::instance().endpointCount(EndpointKind::Destination);
    } catch (...) {
        return 0;
    }
}

// Yields 0 on an exception. Endpoints can come or go between the count and this lookup, so a
// caller looping over indexes must be ready for one that no longer matches.
MIDIEndpointRef MIDIGetSource(ItemCount sourceIndex0) {
    try {
        return Layer::instance().endpointAt(EndpointKind::Source, sourceIndex0);
    } catch (...) {
        return 0;
    }
}

MIDIEndpointRef MIDIGetDestination(ItemCount destIndex0) {
    try {
        return Layer::instance().endpointAt(EndpointKind::Destination, destIndex0);
    } catch (...) {
        return 0;
    }
}

OSStatus MIDIObjectGetStringProperty(MIDIObjectRef obj, CFStringRef propertyID, CFStringRef* str) {
    return guarded([&] { return Layer::instance().stringProperty(obj, propertyID, str); });
}

OSStatus MIDIClientCreate(CFStringRef name, MIDINotifyProc notifyProc, void* notifyRefCon, MIDIClientRef* outClient) {
    return guarded([&] { return Layer::instance().createClient(name, notifyProc, notifyRefCon, outClient); });
}

OSStatus MIDIClientDispose(MIDIClientRef client) {
    return guarded([&] { return Layer::instance().disposeClient(client); });
}

// The readProc is not called from here: packet lists from connected sources reach it later, on the
// layer's delivery thread.
OSStatus MIDIInputPortCreate(MIDIClientRef client, CFStringRef portName, MIDIReadProc readProc, void* refCon,
                             MIDIPortRef* outPort) {
    return guarded([&] { return Layer::instance().createInputPort(client, portName, readProc, refCon, outPort); });
}

OSStatus MIDIOutputPortCreate(MIDIClientRef client, CFStringRef portName, MIDIPortRef* outPort) {
    return guarded([&] { return Layer::instance().createOutputPort(client, portName, outPort); });
}

OSStatus MIDIPortDispose(MIDIPortRef port) {
    return guarded([&] { return Layer::instance().disposePort(port); });
}

// A backend is told when a source's number of connections changes and may start listening only at
// the first one.
OSStatus MIDIPortConnectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon) {
    return guarded([&] { return Layer::instance().connectSource(port, source, connRefCon); });
}

OSStatus MIDIPortDisconnectSource(MIDIPortRef port, MIDIEndpointRef source) {
    return guarded([&] { return Layer::instance().disconnectSource(port, source); });
}

// The returned pointer is what the first MIDIPacketListAdd takes as curPacket.
MIDIPacket* MIDIPacketListInit(MIDIPacketList* pktlist) {
    pktlist->numPackets = 0;
    return &pktlist->packet[0];
}

// Appends one packet and returns it, to be passed as curPacket next time. Null means it was
// refused and the list is unchanged, so a caller can send what it has, call Init and add again.
// Packets with equal times are not merged. Data is limited to 0xFFFF bytes because the length
// field has 16 bits: 0x10000 would be stored as 0.
MIDIPacket* MIDIPacketListAdd(MIDIPacketList* pktlist, ByteCount listSize, MIDIPacket* curPacket, MIDITimeStamp time,
                              ByteCount nData, const Byte* data) {
    if (pktlist == nullptr || curPacket == nullptr || nData > 0xFFFF || (data == nullptr && nData > 0)) return nullptr;
    Byte* list = reinterpret_cast<Byte*>(pktlist);
    // The first packet goes where Init said, and every later one right after
    // the packet that the caller names as current.
    Byte* at = pktlist->numPackets == 0 ? reinterpret_cast<Byte*>(&pktlist->packet[0])
                                        : reinterpret_cast<Byte*>(MIDIPacketNext(curPacket));
    // A current packet that lies before the list would make the subtraction below wrap to a huge
    // offset.
    if (at < list) return nullptr;
    // The end is measured from the start of the list, so listSize must be the size of the whole
    // buffer, list header included. A packet starting 20 bytes in with 3 data bytes needs 23 plus
    // kMIDIPacketHeaderSize.
    size_t end = static_cast<size_t>(at - list) + kMIDIPacketHeaderSize + nData;
    if (end > listSize) return nullptr;
    auto* packet = reinterpret_cast<MIDIPacket*>(at);
    packet->timeStamp = time;
    packet->length = static_cast<UInt16>(nData);
    if (nData > 0) std::memcpy(packet->data, data, nData);
    // Raised only once the packet is complete; the count also decides whether the next call uses
    // the first slot or follows curPacket.
    pktlist->numPackets += 1;
    return packet;
}

// The backend gets the list on this thread and copies what it sends later, so the caller may reuse
// the buffer after the return.
OSStatus MIDISend(MIDIPortRef port, MIDIEndpointRef dest, const MIDIPacketList* pktlist) {
    return guarded([&] { return Layer::instance().send(port, dest, pktlist); });
}

OSStatus MIDISourceCreate(MIDIClientRef client, CFStringRef name, MIDIEndpointRef* outSrc) {
    return guarded([&] { return Layer::instance().createVirtualSource(client, name, outSrc); });
}

// Other programs' packets for this endpoint enter the layer the way a source's do, through
// Layer::received().
OSStatus MIDIDestinationCreate(MIDIClientRef client, CFStringRef name, MIDIReadProc readProc, void* refCon,
                               MIDIEndpointRef* outDest) {
    return guarded([&] { return Layer::instance().createVirtualDestination(client, name, readProc, refCon, outDest); });
}

CFStringRef MIDIPlatformCopyVirtualRefusal() {
    try {
        std::string refusal = Layer::instance().lastVirtualRefusal();
        if (refusal.empty()) return nullptr;
        return CFStringCreateWithCString(kCFAllocatorDefault, refusal.c_str(), kCFStringEncodingUTF8);
    } catch (...) {
        return nullptr;
    }
}

OSStatus MIDIEndpointDispose(MIDIEndpointRef endpt) {
    return guarded([&] { return Layer::instance().disposeVirtualEndpoint(endpt); });
}

// Despite the name, this is the outgoing direction for a client: it pushes packets out of its own
// virtual source, and backends that published the source pass them on during the call.
OSStatus MIDIReceived(MIDIEndpointRef src, const MIDIPacketList* pktlist) {
    return guarded([&] { return Layer::instance().receivedFromVirtualSource(src, pktlist); });
}
