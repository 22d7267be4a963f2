// Beside the 64 input queues, this keeps the host time at which the MIDI of
// each waiting entry arrived, per run of bytes that arrived together, so that
// the Java side can give every message its own time stamp. The queues
// themselves hold bytes only.
//
// Threads. The read callback records an entry's times while it stores the
// entry, and the Java thread that polls a port index moves them aside while
// it takes the entry. Both do so under the index's lock here, which also
// covers the queue operation, so the times always belong to the entry that
// was taken. Different port indices share nothing.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <cstdint>

// A run of an entry's bytes that arrived at host time `time`. It goes from
// `offset` to the next stamp's offset, or to the entry's end.
struct EntryStamp {
    uint32_t offset;
    MIDITimeStamp time;
};

// The stamps of one entry as the read callback collects them, packet by
// packet. A packet whose time stamp is 0, meaning none was given, arrived
// now. Packets with the time of the packet before them add nothing.
class EntryStamps {
public:
    explicit EntryStamps(UInt32 packets) : capacity_(packets) {}
    ~EntryStamps() { delete[] many_; }
    EntryStamps(const EntryStamps&) = delete;
    EntryStamps& operator=(const EntryStamps&) = delete;

    void add(uint32_t offset, MIDITimeStamp time);

private:
    friend class EntryTimesLock;
    UInt32 capacity_;
    int count_ = 0;
    EntryStamp one_{0, 0};
    EntryStamp* many_ = nullptr;  // Used once there is a second stamp.
    MIDITimeStamp now_ = 0;
};

// Holds the times of one port index, and with them the right to store into
// or take from its queue. The caller keeps the index in 0..63.
class EntryTimesLock {
public:
    explicit EntryTimesLock(int index);
    ~EntryTimesLock();
    EntryTimesLock(const EntryTimesLock&) = delete;
    EntryTimesLock& operator=(const EntryTimesLock&) = delete;

    // Records that the entry whose buffer is `entry` was stored, with its
    // stamps. Without stamps nobody knows when it arrived, as for the marker
    // of lost input.
    void stored(const Byte* entry, EntryStamps* stamps);
    // Records that the entry whose buffer is `entry` was taken. Its stamps
    // become the ones that takenStamps() reads, until the next take.
    void taken(const Byte* entry);

private:
    int index_;
};

// Copies the stamps of the entry taken last from the queue of `index` into
// `into`, from the one numbered `from` on, and at most `capacity` of them. It
// returns how many the entry has in all, which is 0 when nothing is known of
// it.
int takenStamps(int index, int from, EntryStamp* into, int capacity);
