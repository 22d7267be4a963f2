// CoreMIDI as this system's MIDI layer provides it off Apple platforms.
//
// The types keep the sizes of the 32-bit platform the library was made for.
// References, ItemCount and ByteCount are 32 bits, and MIDITimeStamp is 64
// bits. Packets are packed, so a list's first packet starts at byte 4, its
// data at byte 14, and each next packet right after the last data byte of
// the one before. Walk a list with MIDIPacketNext, never by
// sizeof(MIDIPacket).
//
// Threads. Read callbacks run on the layer's delivery thread. Only the
// library's own read callback may also run at once on the thread that
// brought the list, when the delivery thread would do nothing else with it
// (platform/src/Layer.h tells when). Notify callbacks run on the run loop of
// the thread that made the program's first client, and only while that
// thread runs it. MIDISend and MIDIReceived copy the list before they return.
// Once MIDIClientDispose returns on another thread, no read or notify
// callback of that client, its ports or its virtual destinations runs or
// starts.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

typedef uint32_t MIDIObjectRef;
typedef MIDIObjectRef MIDIClientRef;
typedef MIDIObjectRef MIDIPortRef;
typedef MIDIObjectRef MIDIEndpointRef;
typedef uint32_t ItemCount;
typedef uint32_t ByteCount;
typedef uint64_t MIDITimeStamp;

constexpr OSStatus kMIDIInvalidClient = -10830;
constexpr OSStatus kMIDIInvalidPort = -10831;
constexpr OSStatus kMIDIWrongEndpointType = -10832;
constexpr OSStatus kMIDINoConnection = -10833;
constexpr OSStatus kMIDIUnknownEndpoint = -10834;
constexpr OSStatus kMIDIUnknownProperty = -10835;
constexpr OSStatus kMIDIWrongPropertyType = -10836;
constexpr OSStatus kMIDIMessageSendErr = -10838;
constexpr OSStatus kMIDIServerStartErr = -10839;
constexpr OSStatus kMIDIObjectNotFound = -10842;
constexpr OSStatus kMIDINotPermitted = -10844;

#pragma pack(push, 1)
struct MIDIPacket {
    MIDITimeStamp timeStamp;
    UInt16 length;
    Byte data[256];  // Really `length` bytes, since a packet may be longer than 256.
};

struct MIDIPacketList {
    UInt32 numPackets;
    MIDIPacket packet[1];
};
#pragma pack(pop)

static_assert(sizeof(MIDIPacket) == 266, "MIDIPacket must be packed");
static_assert(__builtin_offsetof(MIDIPacketList, packet) == 4, "first packet at byte 4");

// The header bytes in front of a packet's data, and in front of a list's first packet.
constexpr ByteCount kMIDIPacketHeaderSize = 10;
constexpr ByteCount kMIDIPacketListHeaderSize = 4;

inline MIDIPacket* MIDIPacketNext(const MIDIPacket* packet) {
    return reinterpret_cast<MIDIPacket*>(const_cast<Byte*>(packet->data) + packet->length);
}

// Notifications of a client whose MIDIClientCreate was given a notify proc.
// When endpoints come or go (a device plugged in, a program that starts or
// ends, a virtual endpoint of any client), the proc receives one
// kMIDIMsgObjectAdded or kMIDIMsgObjectRemoved per endpoint, whose message is
// a MIDIObjectAddRemoveNotification, and then one kMIDIMsgSetupChanged. By
// then the endpoint lists already show the change.
typedef SInt32 MIDINotificationMessageID;
constexpr MIDINotificationMessageID kMIDIMsgSetupChanged = 1;
constexpr MIDINotificationMessageID kMIDIMsgObjectAdded = 2;
constexpr MIDINotificationMessageID kMIDIMsgObjectRemoved = 3;

typedef SInt32 MIDIObjectType;
constexpr MIDIObjectType kMIDIObjectType_Other = -1;
constexpr MIDIObjectType kMIDIObjectType_Source = 2;
constexpr MIDIObjectType kMIDIObjectType_Destination = 3;

struct MIDINotification {
    MIDINotificationMessageID messageID;
    UInt32 messageSize;
};

// Endpoints here have no parent, so `parent` is 0 and `parentType` is Other.
struct MIDIObjectAddRemoveNotification {
    MIDINotificationMessageID messageID;
    UInt32 messageSize;
    MIDIObjectRef parent;
    MIDIObjectType parentType;
    MIDIObjectRef child;
    MIDIObjectType childType;
};

typedef void (*MIDINotifyProc)(const MIDINotification* message, void* refCon);
typedef void (*MIDIReadProc)(const MIDIPacketList* pktlist, void* readProcRefCon, void* srcConnRefCon);

// String property keys ("name", "manufacturer", "model", "displayName").
// Keys are compared by content, so a string made elsewhere works as well.
extern const CFStringRef kMIDIPropertyName;
extern const CFStringRef kMIDIPropertyManufacturer;
extern const CFStringRef kMIDIPropertyModel;
extern const CFStringRef kMIDIPropertyDisplayName;
// This key is the layer's own. It tells where a virtual endpoint was
// published (see below).
extern const CFStringRef kMIDIPropertyPublishedNames;

// Endpoints. Sources and destinations are listed in a fixed order, with the
// built-in bus first, then virtual endpoints, then those of the backends.
ItemCount MIDIGetNumberOfSources();
ItemCount MIDIGetNumberOfDestinations();
MIDIEndpointRef MIDIGetSource(ItemCount sourceIndex0);
MIDIEndpointRef MIDIGetDestination(ItemCount destIndex0);

// On success *str receives a new string that the caller releases. When the
// object has no such property, *str is left as it was.
OSStatus MIDIObjectGetStringProperty(MIDIObjectRef obj, CFStringRef propertyID, CFStringRef* str);

// Clients and ports. Ports belong to their client and end with it.
OSStatus MIDIClientCreate(CFStringRef name, MIDINotifyProc notifyProc, void* notifyRefCon, MIDIClientRef* outClient);
OSStatus MIDIClientDispose(MIDIClientRef client);
OSStatus MIDIInputPortCreate(MIDIClientRef client, CFStringRef portName, MIDIReadProc readProc, void* refCon,
                             MIDIPortRef* outPort);
OSStatus MIDIOutputPortCreate(MIDIClientRef client, CFStringRef portName, MIDIPortRef* outPort);
OSStatus MIDIPortDispose(MIDIPortRef port);
OSStatus MIDIPortConnectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon);
OSStatus MIDIPortDisconnectSource(MIDIPortRef port, MIDIEndpointRef source);

// Packet lists. Add appends one packet after curPacket if it fits in
// listSize bytes, and returns it. Otherwise it returns null and leaves the
// list as it was.
MIDIPacket* MIDIPacketListInit(MIDIPacketList* pktlist);
MIDIPacket* MIDIPacketListAdd(MIDIPacketList* pktlist, ByteCount listSize, MIDIPacket* curPacket, MIDITimeStamp time,
                              ByteCount nData, const Byte* data);

// Sends the list through an output port to a destination. An empty list
// sends nothing.
OSStatus MIDISend(MIDIPortRef port, MIDIEndpointRef dest, const MIDIPacketList* pktlist);

// Virtual endpoints are for applications that play the part of a device. A
// source's output is what the application pushes with MIDIReceived, and a
// destination's input reaches readProc. Other programs see them too. Each
// backend that can publishes one as a port of its own under the given name
// (a JACK port, an ALSA sequencer port of the "tessmidi" client), and the
// endpoint's string property kMIDIPropertyPublishedNames then says where,
// one line per backend ("JACK port tessmidi:Java In"). Nothing here connects
// those ports; other programs do.
OSStatus MIDISourceCreate(MIDIClientRef client, CFStringRef name, MIDIEndpointRef* outSrc);
OSStatus MIDIDestinationCreate(MIDIClientRef client, CFStringRef name, MIDIReadProc readProc, void* refCon,
                               MIDIEndpointRef* outDest);
OSStatus MIDIEndpointDispose(MIDIEndpointRef endpt);
OSStatus MIDIReceived(MIDIEndpointRef src, const MIDIPacketList* pktlist);
// This function is the layer's own. A name with a control character or a
// lone surrogate makes no virtual endpoint (paramErr). Nor does a name that a
// backend cannot publish and never will (kMIDINotPermitted), such as a JACK
// port name that is empty, too long or of the form of the layer's own ports,
// or one for which there is no room for another port. This function says why
// the calling thread's latest MIDISourceCreate or MIDIDestinationCreate
// failed, as a new string that the caller releases ("jack: already 16 JACK
// ports called ..."). It returns null if the call did not fail, or failed for
// a reason that its status tells.
CFStringRef MIDIPlatformCopyVirtualRefusal(void);
