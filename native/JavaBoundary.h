// This header holds what the natives agree on where values cross between
// Java and CoreMIDI. It says how a MIDI object reference becomes a jlong, and
// how long a message and the packet list around it may be. The output port's
// natives and the extension's sends and received lists build their packet
// lists on the stack from these numbers, so they are written here once.
#pragma once

#include <CoreMIDI/CoreMIDI.h>
#include <jni.h>

#include <cstddef>

// References are 32 bits wide everywhere, while counts and indices are 64
// bits on Macs. So the cast through SInt32 is the sign extension Java
// expects, and a reference with bit 31 set arrives negative.
static_assert(sizeof(MIDIObjectRef) == sizeof(SInt32), "a MIDI object reference is 32 bits");

inline jlong widened(MIDIObjectRef ref) { return static_cast<jlong>(static_cast<SInt32>(ref)); }

// The longest message a short and a long send carries. A list that the
// extension pushes or sends at a time is held to the long one as well.
const int SHORT_MESSAGE_SIZE = 32;
const int LONG_MESSAGE_SIZE = 33000;

// The packet list around one message puts 4 bytes of list header and 10 of
// packet header in front of the data. Apple packs MIDIPacket to 4 bytes on
// arm64 and to 1 elsewhere. Either way the first packet's data starts right
// after the two headers, so a buffer of the message's size plus this
// overhead holds the list.
const int PACKET_LIST_OVERHEAD = 4 + 10;
static_assert(offsetof(MIDIPacketList, packet) + offsetof(MIDIPacket, data) == PACKET_LIST_OVERHEAD,
              "the first packet's data follows the list and packet headers");
